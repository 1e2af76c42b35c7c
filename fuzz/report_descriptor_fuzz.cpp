// Report descriptors come from the device through sysfs: any bytes at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "device/linux/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parse = tolv::hidraw::ParseReportDescriptor(std::span<const std::uint8_t>(data, size));
    // Each top-level collection takes at least its one Collection item.
    if (parse.collections.size() > size) std::abort();
    return 0;
}
