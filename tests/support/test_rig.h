// A whole window on simulated devices in virtual time: the scenario string
// decides what is plugged in and how it behaves, the loop runs the window's
// timers, and the rig joins the monitor threads before anything goes away.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/platform_decorator.h"
#include "device/read_thread.h"
#include "device/simulated/simulated_platform.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv::test {

// The vendor ID the tests build their devices with; any would do.
inline constexpr std::uint16_t kTestVendorId = 0xF055;

// Parses or fails the calling test.
sim::Scenario ScenarioOf(const std::string& text);

// Starts monitor threads and keeps them for joining. Can be told to refuse.
class JoiningThreads {
public:
    ThreadStarter Starter();
    void JoinAll() { kept_.JoinAll(); }
    void SetRefuse(bool refuse) { refuse_ = refuse; }
    int Started() const { return started_; }

private:
    KeptThreads kept_;
    bool refuse_ = false;
    int started_ = 0;
};

struct Rig {
    // decorate: optional wrapper around the simulated platform.
    explicit Rig(const std::string& scenario,
                 std::function<std::unique_ptr<HidPlatform>(HidPlatform&)> decorate = nullptr);
    ~Rig();

    // OnInitDialog, with the loop wired to the window.
    void Open();
    bool RunUntil(const std::function<bool()>& done, std::uint64_t forMs);
    void RunFor(std::uint64_t ms) { host.RunFor(ms); }
    // Presses Update FW, as a user can only when it is enabled.
    bool PressUpdate();

    bool Waiting() const { return host.State().phase == WindowPhase::Waiting; }
    bool Connected() const { return !Waiting(); }
    std::string DeviceLine() const { return host.Text(IDC_DEVICE_TEXT); }
    std::string StateLine() const { return host.Text(IDC_STATE_TEXT); }
    // Runs until the download's timer stops (finish or failure).
    bool RunDownload();

    VirtualClock clock;
    MemorySink diagnostics;
    std::size_t interfaces = 0;
    std::unique_ptr<sim::SimulatedPlatform> sim;
    std::unique_ptr<HidPlatform> decorator;
    HidPlatform* platform = nullptr;  // what the window talks to
    EventLoopHost host{clock, EventLoopHost::Time::Virtual};
    JoiningThreads threads;
    std::unique_ptr<CTolv_updateDlg> dialog;
};

}  // namespace tolv::test
