// What Windows tells of HID interfaces that come and go: device-interface
// notifications for the HID class, so that a station waits for an arrival
// instead of listing SetupAPI's devices every 100 ms. CM_Register_Notification
// (cfgmgr32, Windows 8 and later) where the system has it; otherwise
// RegisterDeviceNotification on a message-only window that a thread of the
// watch's own runs, which every Windows has. A slow safety look moves the
// count now and then anyway, for a notification the system did not give.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolv::win {

struct WatchOptions {
    // How long the count may stay still before it moves anyway. 0: as long
    // as nothing is heard.
    std::uint32_t safetyLookMs = 3000;
    // The same under Wine, where the window's registration succeeds and Wine
    // 8 delivers each arrival, but a second or so after its SetupAPI already
    // lists the interface ready to open: a station there looks at the pace
    // of the window's poll, so that it meets the device as soon as it can
    // be opened. 0: as under Windows.
    std::uint32_t safetyLookUnderWineMs = 100;
};

// True in a process that Wine runs.
bool RunningUnderWine();

class InterfaceWatch {
public:
    explicit InterfaceWatch(WatchOptions options = {});
    ~InterfaceWatch();
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // The HidPlatform answers (device/hid_platform.h). Without either kind of
    // notification the watch is blind and answers "changed" every time.
    std::uint64_t Changes();
    std::uint64_t Wait(std::uint64_t seen, std::chrono::milliseconds timeout);
    void Wake();

    // How the watch hears: "CM_Register_Notification",
    // "RegisterDeviceNotification", or "none".
    std::string Source() const;
    // Notifications heard so far (arrivals and removals of HID interfaces).
    std::uint64_t Heard() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::win
