// The sysfs texts the listing reads: the HID device's uevent (vendor,
// product, serial), the USB device's bcdDevice (release) and its name (port).
// Their bytes come from the kernel on behalf of a device; the parsers take
// any bytes and never read past the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::hidraw {

struct HidId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bus = 0;
};
inline constexpr std::uint16_t kBusUsb = 0x0003;

// uevent: "HID_ID=0003:0000VVVV:0000PPPP" among other KEY=value lines.
std::optional<HidId> ParseUevent(const std::vector<std::uint8_t>& bytes);

// uevent: the serial number, "HID_UNIQ=..."; empty when the line is missing
// or empty. It is the device's text, escaped (device/device_text.h), so what
// a device sends can neither break a terminal nor make two serials one.
std::string ParseUeventUniq(const std::vector<std::uint8_t>& bytes);

// The sysfs name of a USB device, which is its port path: "1-2", "3-1.4.2".
// Root hubs ("usb1") and interfaces ("1-2:1.0") are not.
bool IsUsbPortPath(std::string_view name);

// bcdDevice: four hex digits and a newline, e.g. "0137\n".
std::optional<std::uint16_t> ParseBcd(const std::vector<std::uint8_t>& bytes);

}  // namespace tolv::hidraw
