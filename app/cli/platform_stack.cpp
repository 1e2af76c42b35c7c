#include "app/cli/platform_stack.h"

#include <algorithm>

#include "app/cli/access_hint.h"
#include "app/common/session_tape.h"
#include "tolv_config.h"

namespace tolv::cli {

std::string CannotOpenText(const std::string& path, const SystemError& error) {
    switch (error.kind) {
        case ErrorKind::NotFound: return {};
        case ErrorKind::AccessDenied:
            return "tolv-update: cannot open " + path + ": " +
                   (error.text.empty() ? std::string("Permission denied") : error.text) + " \u2014 " +
                   AccessDeniedRemedy() + " (see the README)";
        default:
            return "tolv-update: cannot open " + path + ": " +
                   (error.text.empty() ? std::string("unknown error") : error.text);
    }
}

HidHandle OpenWatcher::Open(const std::string& path) {
    const HidHandle handle = inner_.Open(path);
    // Reading the last error leaves it in place for the search, which asks next.
    const SystemError error = handle == kFailedOpen ? inner_.LastError() : SystemError{};
    if (handle != kFailedOpen) return handle;
    std::lock_guard lock(mutex_);
    // The search tries every 100 ms; once per node and reason is enough.
    if (!said_.insert({path, error.text + "/" + std::to_string(static_cast<int>(error.kind))}).second) return handle;
    const std::string text = CannotOpenText(path, error);
    if (text.empty()) return handle;
    if (hold_) {
        held_.push_back(text);
    } else {
        say_(text);
    }
    return handle;
}

void OpenWatcher::Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    if (hold) said_.clear();
}

void OpenWatcher::SayHeld() {
    std::lock_guard lock(mutex_);
    for (const std::string& text : held_) say_(text);
    held_.clear();
}

bool ReplayDiffers(const PlatformStack& stack) {
    const auto* taped = dynamic_cast<const app::TapedPlatform*>(stack.decorated.get());
    return taped != nullptr && !taped->Of().Difference().empty();
}

std::string ReplayDifferenceAtResult(PlatformStack& stack) {
    auto* taped = dynamic_cast<app::TapedPlatform*>(stack.decorated.get());
    return taped != nullptr ? taped->Of().DiffersAtResult() : std::string();
}

bool AssemblePlatform(PlatformStack& stack, const std::string* scenario, Clock& clock,
                      const PlatformDecoration& decorate, const std::optional<std::string>& device,
                      std::function<void(const std::string&)> say) {
    stack.choice = app::MakePlatform(scenario, clock);
    if (!stack.choice.platform) return false;
    HidPlatform* top = stack.choice.platform.get();
    if (decorate) {
        stack.decorated = decorate(*top);
        top = stack.decorated.get();
        // A replay stands in for the devices and ends as the ones recorded did.
        if (const auto* taped = dynamic_cast<const app::TapedPlatform*>(top); taped && taped->Of().Replaying()) {
            stack.choice.simulated = taped->Of().WindsUpAsSimulated();
        }
    }
    stack.filter = std::make_unique<DeviceFilter>(*top, kSupportedVendorId);
    if (device) stack.filter->Choose(*device);
    top = stack.filter.get();
    stack.watcher = std::make_unique<OpenWatcher>(*top, std::move(say));
    return true;
}

}  // namespace tolv::cli
