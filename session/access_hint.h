// What a person can do about a HID interface that the system will not let us
// open. The reasons differ by system (a missing udev rule on Linux; on
// Windows another program holding the device, or a collection the system
// keeps for itself), so each system has its own words: access_hint_linux.cpp,
// access_hint_windows.cpp.
#pragma once

#include <string>

namespace tolv {

// The refusal as `list` names it ("permission denied").
std::string AccessDeniedName();
// What to do about it, a clause that follows the system's own words.
std::string AccessDeniedRemedy();

}  // namespace tolv
