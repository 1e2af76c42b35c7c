/*
 * Builds the layers a command's HID calls go through, from the chosen platform up through an
 * optional decoration and a device filter to the watcher, which is what Top() gives out. The two
 * replay questions look at the decoration layer only, and find no difference when there is none or
 * it is not a TapedPlatform.
 */
#include "app/cli/platform_stack.h"

#include <algorithm>

#include "session/interface_words.h"
#include "app/common/session_tape.h"
#include "tolv_config.h"

namespace tolv::cli {

bool ReplayDiffers(const PlatformStack& stack) {
    const auto* taped = dynamic_cast<const app::TapedPlatform*>(stack.decorated.get());
    return taped != nullptr && !taped->Of().Difference().empty();
}

std::string ReplayDifferenceAtResult(PlatformStack& stack) {
    auto* taped = dynamic_cast<app::TapedPlatform*>(stack.decorated.get());
    return taped != nullptr ? taped->Of().DiffersAtResult() : std::string();
}

Status AssemblePlatform(PlatformStack& stack, const std::string* scenario, Clock& clock,
                        const PlatformDecoration& decorate, const std::optional<std::string>& device,
                        std::function<void(const std::string&)> say) {
    stack.choice = app::MakePlatform(scenario, clock);
    // A null platform is the sign of a bad scenario. Filter and watcher stay null then, so Top()
    // must not be called after a failure.
    if (!stack.choice.platform) return Failure{FailureKind::Usage, stack.choice.error};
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
    stack.watcher = std::make_unique<OpenWatcher>(*top, CannotOpenText, std::move(say));
    return {};
}

}  // namespace tolv::cli
