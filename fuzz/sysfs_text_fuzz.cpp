// The uevent and bcdDevice attributes, as the listing reads them from sysfs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_text.h"
#include "device/linux/sysfs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    (void)tolv::hidraw::ParseUevent(bytes);
    // Whatever the device sent, the serial is UTF-8 that a terminal draws
    // as it is: every character takes a column or two.
    const std::string serial = tolv::hidraw::ParseUeventUniq(bytes);
    for (std::size_t at = 0; at < serial.size();) {
        const auto c = tolv::device_text::DecodeAt(serial, at);
        if (!c.valid || tolv::device_text::Columns(c.code) == 0) std::abort();
        at += c.length;
    }
    (void)tolv::hidraw::IsUsbPortPath(std::string_view(reinterpret_cast<const char*>(data), size));
    // Four hex digits at most, so a release is only found in a short text.
    if (tolv::hidraw::ParseBcd(bytes) && size < 4) std::abort();
    return 0;
}
