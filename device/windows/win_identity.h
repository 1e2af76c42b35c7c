// The location and serial number of a listed HID interface on Windows.
#pragma once

#include <string>

#include "device/hid_platform.h"

namespace tolv::win {

// devInst: the interface's device node (a DEVINST), 0 when unknown.
// location: the USB device's place, through the configuration manager
// (usb_location.h); serial: HidD_GetSerialNumberString on a handle opened
// without access rights, which any HID interface allows, keyboards too.
void ReadInterfaceIdentity(unsigned long devInst, const std::string& path, HidInterfaceInfo& info);

}  // namespace tolv::win
