/*
 * Supplies the Linux build's system devices as a new hidraw platform.
 */
#include "app/common/platform_choice.h"
#include "device/linux/hidraw_platform.h"

namespace tolv::app {

std::unique_ptr<HidPlatform> MakeSystemPlatform() { return std::make_unique<hidraw::HidrawPlatform>(); }

}  // namespace tolv::app
