#include "device/linux/report_descriptor.h"

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

namespace tolv::hidraw {
namespace {

// Item prefix layout: bits 0-1 data size code, bits 2-3 type, bits 4-7 tag.
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };

constexpr std::uint8_t kLongItemPrefix = 0xFE;

enum MainTag : std::uint8_t {
    kInput = 0x8,
    kOutput = 0x9,
    kCollection = 0xA,
    kFeature = 0xB,
    kEndCollection = 0xC,
};

enum GlobalTag : std::uint8_t {
    kUsagePage = 0x0,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB,
};

enum LocalTag : std::uint8_t {
    kUsage = 0x0,
    kUsageMinimum = 0x1,
};

enum ReportType { kInputReport = 0, kOutputReport = 1, kFeatureReport = 2 };

// HIDP_CAPS holds the lengths as 16-bit values.
constexpr std::uint64_t kMaxReportBytes = 0xFFFF - 1;  // the report-ID byte comes on top
constexpr std::uint64_t kMaxReportBits = kMaxReportBytes * 8;

struct GlobalState {
    std::uint16_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;  // 0 = the descriptor declared none (yet)
};

// A usage as written: the 4-byte form carries its own page in the high half,
// the shorter forms take the usage page in effect at the main item.
struct LocalUsage {
    std::uint32_t value = 0;
    bool extended = false;
};

// Only what a collection's own usage needs is kept: its first Usage, or
// failing that its Usage Minimum. Keeping no usage list keeps the memory
// independent of how many usages a descriptor piles up.
struct LocalState {
    std::optional<LocalUsage> usage;
    std::optional<LocalUsage> usageMinimum;
};

struct TopLevel {
    HidCaps caps;
    // (report type, report ID) -> data bits of that report in this collection.
    std::map<std::pair<int, std::uint32_t>, std::uint64_t> reportBits;
};

std::string At(std::size_t offset) { return " at offset " + std::to_string(offset); }

void FillLengths(TopLevel& top) {
    for (const auto& [key, bits] : top.reportBits) {
        // Windows counts the report-ID byte even for a descriptor that
        // declares no report IDs: InputReportByteLength is 65 for 64 bytes.
        const auto bytes = static_cast<std::uint16_t>((bits + 7) / 8 + 1);
        std::uint16_t* length = nullptr;
        switch (key.first) {
            case kInputReport: length = &top.caps.inputReportByteLength; break;
            case kOutputReport: length = &top.caps.outputReportByteLength; break;
            default: length = &top.caps.featureReportByteLength; break;
        }
        if (bytes > *length) *length = bytes;
    }
}

}  // namespace

DescriptorParse ParseReportDescriptor(std::span<const std::uint8_t> descriptor) {
    DescriptorParse result;
    std::vector<TopLevel> tops;
    GlobalState global;
    std::vector<GlobalState> globalStack;
    LocalState local;
    std::size_t depth = 0;

    std::size_t pos = 0;
    while (pos < descriptor.size() && result.error.empty()) {
        const std::size_t itemStart = pos;
        const std::uint8_t prefix = descriptor[pos];

        if (prefix == kLongItemPrefix) {
            // No long item tag is defined; only their length matters, to
            // step over them: prefix, data size, tag, data.
            if (descriptor.size() - pos < 3) {
                result.error = "truncated long item" + At(itemStart);
                break;
            }
            const std::size_t dataSize = descriptor[pos + 1];
            if (descriptor.size() - pos - 3 < dataSize) {
                result.error = "truncated long item" + At(itemStart);
                break;
            }
            pos += 3 + dataSize;
            continue;
        }

        static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
        const std::size_t size = kSizes[prefix & 0x3];
        const auto type = static_cast<ItemType>((prefix >> 2) & 0x3);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);
        if (descriptor.size() - pos - 1 < size) {
            result.error = "truncated item" + At(itemStart);
            break;
        }
        std::uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i) {
            data |= static_cast<std::uint32_t>(descriptor[pos + 1 + i]) << (8 * i);
        }
        pos += 1 + size;

        switch (type) {
            case kMain: {
                if (tag == kCollection) {
                    if (depth == 0) {
                        // Every collection opened at depth 0 is its own
                        // top-level collection, whatever its type: that is
                        // where the reports after it go, and real devices
                        // only ever put application collections there.
                        TopLevel top;
                        const auto& chosen = local.usage ? local.usage : local.usageMinimum;
                        if (chosen) {
                            top.caps.usage = static_cast<std::uint16_t>(chosen->value & 0xFFFF);
                            top.caps.usagePage =
                                chosen->extended ? static_cast<std::uint16_t>(chosen->value >> 16) : global.usagePage;
                        } else {
                            top.caps.usagePage = global.usagePage;
                        }
                        tops.push_back(std::move(top));
                    }
                    ++depth;
                } else if (tag == kEndCollection) {
                    if (depth == 0) {
                        result.error = "end collection without a collection" + At(itemStart);
                        break;
                    }
                    --depth;
                } else if (tag == kInput || tag == kOutput || tag == kFeature) {
                    // Data items outside every collection belong to no
                    // top-level collection, so no interface's lengths count
                    // them; they harm nothing else, so they are no error.
                    const std::uint64_t bits = static_cast<std::uint64_t>(global.reportSize) * global.reportCount;
                    // A field of no bits puts nothing into any report.
                    if (depth > 0 && bits > 0) {
                        const int reportType = tag == kInput    ? kInputReport
                                               : tag == kOutput ? kOutputReport
                                                                : kFeatureReport;
                        auto& total = tops.back().reportBits[{reportType, global.reportId}];
                        total += bits;
                        if (total > kMaxReportBits) {
                            total = kMaxReportBits;
                            result.error = "report longer than 65534 bytes" + At(itemStart);
                        }
                    }
                }
                // Unknown main tags are reserved and carry no report data.
                local = LocalState{};
                break;
            }
            case kGlobal:
                switch (tag) {
                    case kUsagePage: global.usagePage = static_cast<std::uint16_t>(data); break;
                    case kReportSize: global.reportSize = data; break;
                    case kReportCount: global.reportCount = data; break;
                    case kReportId:
                        if (data == 0 || data > 0xFF) {
                            result.error = "report ID " + std::to_string(data) + " outside 1..255" + At(itemStart);
                            break;
                        }
                        global.reportId = data;
                        break;
                    case kPush: globalStack.push_back(global); break;
                    case kPop:
                        if (globalStack.empty()) {
                            result.error = "pop without push" + At(itemStart);
                            break;
                        }
                        global = globalStack.back();
                        globalStack.pop_back();
                        break;
                    default: break;  // logical/physical extents, units: no bearing on lengths
                }
                break;
            case kLocal:
                if (tag == kUsage && !local.usage) {
                    local.usage = LocalUsage{data, size == 4};
                } else if (tag == kUsageMinimum && !local.usageMinimum) {
                    local.usageMinimum = LocalUsage{data, size == 4};
                }
                break;
            case kReserved:
                // Reserved short items have no meaning yet; stepping over
                // them is all a parser can do.
                break;
        }
    }

    if (result.error.empty() && depth > 0) {
        result.error = "collection not closed at the end of the descriptor";
    }
    result.collections.reserve(tops.size());
    for (auto& top : tops) {
        FillLengths(top);
        result.collections.push_back(top.caps);
    }
    return result;
}

}  // namespace tolv::hidraw
