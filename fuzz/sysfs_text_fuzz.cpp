// The uevent and bcdDevice attributes, as the listing reads them from sysfs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/linux/sysfs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    (void)tolv::hidraw::ParseUevent(bytes);
    // Four hex digits at most, so a release is only found in a short text.
    if (tolv::hidraw::ParseBcd(bytes) && size < 4) std::abort();
    return 0;
}
