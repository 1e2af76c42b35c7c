/*
 * Supplies the Windows build's system devices as a new WinHidPlatform.
 */
#include "app/common/platform_choice.h"
#include "device/windows/win_hid_platform.h"

namespace tolv::app {

std::unique_ptr<HidPlatform> MakeSystemPlatform() { return std::make_unique<win::WinHidPlatform>(); }

}  // namespace tolv::app
