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
#include "device/result.h"
#include "session/open_watcher.h"

namespace tolv::cli {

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

// Fills the stack; a usage failure for a bad scenario.
Status AssemblePlatform(PlatformStack& stack, const std::string* scenario, Clock& clock,
                        const PlatformDecoration& decorate, const std::optional<std::string>& device,
                        std::function<void(const std::string&)> say);

}  // namespace tolv::cli
