// The two sysfs attributes the listing reads as text: the HID device's
// uevent (vendor and product) and the USB device's bcdDevice (release).
// Their bytes come from the kernel on behalf of a device; the parsers take
// any bytes and never read past the end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tolv::hidraw {

struct HidId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// uevent: "HID_ID=0003:0000VVVV:0000PPPP" among other KEY=value lines.
std::optional<HidId> ParseUevent(const std::vector<std::uint8_t>& bytes);

// bcdDevice: four hex digits and a newline, e.g. "0137\n".
std::optional<std::uint16_t> ParseBcd(const std::vector<std::uint8_t>& bytes);

}  // namespace tolv::hidraw
