// A HID report-descriptor parser that gives, for every top-level collection,
// the capability values Windows' HID parser would report for it: usage page,
// usage and the input/output/feature report lengths in bytes, report-ID byte
// counted, largest over the collection's report IDs, 0 when there is none.
//
// The input comes straight from sysfs, that is from the device: the parser
// takes any bytes, never reads past the end, keeps no state between calls and
// uses memory bounded by the descriptor's length, so it can be fed to a fuzzer
// as it stands.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace tolv::hidraw {

struct DescriptorParse {
    // Top-level collections in descriptor order. After an error these are the
    // collections begun before it, with the reports seen up to it.
    std::vector<HidCaps> collections;
    // Empty when the descriptor parsed cleanly; otherwise what was wrong and
    // at which byte offset. Parsing stops at the first error.
    std::string error;
};

DescriptorParse ParseReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace tolv::hidraw
