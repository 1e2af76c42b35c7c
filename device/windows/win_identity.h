// The location and serial number of a listed HID interface on Windows, and
// the one way this program opens an interface.
#pragma once

#include <optional>
#include <string>

namespace tolv::win {

// CreateFileW on an interface path with the arguments of the search: read
// and write, shared read and write, an existing file, overlapped (so that a
// read can wait on a stop as well; hid.dll's calls work on such a handle as
// on any other and still return when they are done). Every
// open of a HID interface goes through here, so that no device is opened in
// a way the search would not. Returns INVALID_HANDLE_VALUE (as a pointer)
// on failure, with the thread's last error set.
void* OpenInterfacePath(const std::string& path);

// Where the device of the interface's device node (a DEVINST, 0 when
// unknown) is plugged in, through the configuration manager
// (usb_location.h). Leaves the thread's last error as it was.
std::string ReadInterfaceLocation(unsigned long devInst);

// HidD_GetSerialNumberString through an open of the path, escaped as every
// device's text is (device/device_text.h); empty when the device has none,
// nothing when the path could not be opened. Leaves the
// thread's last error as it was.
std::optional<std::string> ReadInterfaceSerial(const std::string& path);

}  // namespace tolv::win
