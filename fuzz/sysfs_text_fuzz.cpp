// The uevent and bcdDevice attributes, as the listing reads them from sysfs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "device/linux/sysfs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    (void)tolv::hidraw::ParseUevent(bytes);
    // Whatever the device sent, the serial is printable ASCII.
    for (const char c : tolv::hidraw::ParseUeventUniq(bytes)) {
        if (c < 0x20 || c >= 0x7F) std::abort();
    }
    (void)tolv::hidraw::IsUsbPortPath(std::string_view(reinterpret_cast<const char*>(data), size));
    // Four hex digits at most, so a release is only found in a short text.
    if (tolv::hidraw::ParseBcd(bytes) && size < 4) std::abort();
    return 0;
}
