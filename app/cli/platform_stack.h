// The platform a command talks to, as the command line assembles it: the
// chosen platform (system or simulated), optionally wrapped by a test, then
// narrowed to one device (--device, then the identity of the device found),
// then watched for what a person needs to be told. The core's search runs
// unchanged on top.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session/device_filter.h"
#include "app/common/platform_choice.h"
#include "device/hid_platform.h"
#include "device/platform_decorator.h"

namespace tolv::cli {

// Watches the opens of the search. A node we may not open is the one thing a
// person has to act on, so it is said in plain words, naming the node, once.
class OpenWatcher final : public PlatformDecorator {
public:
    OpenWatcher(HidPlatform& inner, std::function<void(const std::string&)> say)
        : PlatformDecorator(inner), say_(std::move(say)) {}

    HidHandle Open(const std::string& path) override;

    // While held, failures are kept rather than said: the node of a device
    // that restarts can refuse us for a moment, until udev has given it its
    // permissions. Release says what was kept (when the wait was in vain).
    void Hold(bool hold);
    void SayHeld();

private:
    mutable std::mutex mutex_;
    std::function<void(const std::string&)> say_;
    std::set<std::pair<std::string, std::string>> said_;
    std::vector<std::string> held_;
    bool hold_ = false;
};

// The words for an interface that cannot be opened; empty when there is
// nothing to say (it went away between listing and opening).
std::string CannotOpenText(const std::string& path, const SystemError& error);

struct PlatformStack {
    app::PlatformChoice choice;
    std::unique_ptr<HidPlatform> decorated;
    std::unique_ptr<DeviceFilter> filter;
    std::unique_ptr<OpenWatcher> watcher;

    HidPlatform& Top() { return *watcher; }
};

// True once a replay's devices (--replay) met a call that differs from the
// recording: the command stops at once, as on a second Ctrl-C.
bool ReplayDiffers(const PlatformStack& stack);
// At the run's result: what a replay found different from the recording (a
// call, or a recorded call not made), in words; empty when it found none or
// there is no replay. Such a run ends as a difference, not as a stop.
std::string ReplayDifferenceAtResult(PlatformStack& stack);

using PlatformDecoration = std::function<std::unique_ptr<HidPlatform>(HidPlatform&)>;

// Fills the stack; false (with choice.error) for a bad scenario.
bool AssemblePlatform(PlatformStack& stack, const std::string* scenario, Clock& clock,
                      const PlatformDecoration& decorate, const std::optional<std::string>& device,
                      std::function<void(const std::string&)> say);

}  // namespace tolv::cli
