#include "device/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hidraw/windows_caps.h"

namespace tolv::hidraw::test {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::istringstream in(hex);
    std::vector<std::uint8_t> bytes;
    unsigned byte = 0;
    while (in >> std::hex >> byte) bytes.push_back(static_cast<std::uint8_t>(byte));
    return bytes;
}

std::vector<Caps> CapsOf(const DescriptorParse& parse) { return {parse.collections.begin(), parse.collections.end()}; }

TEST(WindowsCaps, EveryRowGetsTheLengthsWindowsComputed) {
    const WindowsCapsFile file = LoadWindowsCaps();
    ASSERT_EQ(file.error, "");
    for (const auto& row : file.rows) {
        SCOPED_TRACE("windows-caps.txt line " + std::to_string(row.line));
        const DescriptorParse parse = ParseReportDescriptor(row.descriptor);
        EXPECT_EQ(parse.error, "");
        // Each descriptor in the file has one top-level collection per page
        // and usage, so the first with the named page and usage is the one.
        const Caps expected(row.caps);
        const Caps* found = nullptr;
        std::vector<Caps> all = CapsOf(parse);
        for (const auto& caps : all) {
            if (caps.usagePage == expected.usagePage && caps.usage == expected.usage) {
                found = &caps;
                break;
            }
        }
        ASSERT_NE(found, nullptr) << "no collection " << expected;
        EXPECT_EQ(*found, expected);
    }
}

struct DescriptorCase {
    const char* name;
    const char* bytes;
    std::vector<Caps> collections;
    const char* error;  // a part of the expected error text; "" = parses cleanly
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DescriptorCases : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorCases, GiveTheseCollections) {
    const DescriptorCase& c = GetParam();
    const DescriptorParse parse = ParseReportDescriptor(Bytes(c.bytes));
    EXPECT_EQ(CapsOf(parse), c.collections);
    if (*c.error == '\0') {
        EXPECT_EQ(parse.error, "");
    } else {
        EXPECT_NE(parse.error.find(c.error), std::string::npos) << "error: " << parse.error;
    }
}

// Caps(page, usage, input, output, feature)
const DescriptorCase kDescriptorCases[] = {
    {"OddBitCountRoundsUpAndReportIdByteCounts",
     "05 01 09 06 A1 01 75 01 95 01 81 02 C0",
     {Caps(0x01, 0x06, 2, 0, 0)},
     ""},
    {"OnlyFeatureReports", "06 00 FF 09 00 A1 01 75 08 95 27 B1 02 C0", {Caps(0xFF00, 0x00, 0, 0, 40)}, ""},
    // Report 1's input is split by report 2's: 2 + 4 bytes against 5.
    {"SeveralReportIdsLargestWins",
     "06 00 FF 09 01 A1 01 75 08 85 01 95 02 81 02 85 02 95 05 81 02"
     " 85 01 95 04 81 02 85 02 95 01 91 02 C0",
     {Caps(0xFF00, 0x01, 7, 2, 0)},
     ""},
    // A 4-byte usage brings its own page; a 4-byte report count is 3.
    {"FourByteItems", "06 00 FF 0B 02 00 01 00 A1 01 75 08 97 03 00 00 00 81 02 C0", {Caps(0x01, 0x02, 4, 0, 0)}, ""},
    // The long item's data looks like an input and an end collection.
    {"LongItemIsSteppedOver",
     "05 01 09 02 A1 01 FE 03 10 81 02 C0 75 08 95 02 81 02 C0",
     {Caps(0x01, 0x02, 3, 0, 0)},
     ""},
    // Pop brings back report ID 1, size 8 and count 4: report 1 gets 8 bytes.
    {"PopRestoresPushedGlobals",
     "05 01 09 06 A1 01 85 01 75 08 95 04 81 02 A4 85 02 75 01 95 03 81 02 B4 81 02 C0",
     {Caps(0x01, 0x06, 9, 0, 0)},
     ""},
    {"UsageMinimumNamesCollectionWithoutUsage",
     "05 0C 19 01 29 03 A1 01 75 08 95 01 81 02 C0",
     {Caps(0x0C, 0x01, 2, 0, 0)},
     ""},
    // The usage before the stray input belongs to that input, not to the collection.
    {"LocalItemsEndAtTheirMainItem", "05 01 09 02 75 08 95 01 81 02 A1 01 81 02 C0", {Caps(0x01, 0x00, 2, 0, 0)}, ""},
    {"MainItemsOutsideCollectionsCountNowhere",
     "05 01 09 06 A1 01 75 08 95 01 81 02 C0 95 05 81 02 09 02 A1 01 95 01 81 02 C0",
     {Caps(0x01, 0x06, 2, 0, 0), Caps(0x01, 0x02, 2, 0, 0)},
     ""},
    {"NestedCollectionsCountForTheirTopLevel",
     "05 01 09 02 A1 01 09 01 A1 00 75 08 95 03 81 02 C0 95 02 B1 02 C0",
     {Caps(0x01, 0x02, 4, 0, 3)},
     ""},
    {"TopLevelCollectionsKeepTheirOwnReports",
     "05 01 09 06 A1 01 85 01 75 08 95 02 81 02 C0 06 00 FF 09 01 A1 01 85 01 75 08 95 07 81 02 C0",
     {Caps(0x01, 0x06, 3, 0, 0), Caps(0xFF00, 0x01, 8, 0, 0)},
     ""},
    {"Empty", "", {}, ""},
    {"NoCollection", "75 08 95 01 81 02", {}, ""},
    {"TruncatedItem",
     "05 01 09 06 A1 01 75 08 95 02 81 02 26 FF",
     {Caps(0x01, 0x06, 3, 0, 0)},
     "truncated item at offset 12"},
    {"TruncatedLongItem",
     "05 01 09 06 A1 01 FE 05 10 00",
     {Caps(0x01, 0x06, 0, 0, 0)},
     "truncated long item at offset 6"},
    {"PopWithoutPush",
     "05 01 09 06 A1 01 B4 75 08 95 01 81 02 C0",
     {Caps(0x01, 0x06, 0, 0, 0)},
     "pop without push at offset 6"},
    {"EndCollectionWithoutCollection",
     "C0 05 01 09 06 A1 01 C0",
     {},
     "end collection without a collection at offset 0"},
    {"CollectionNotClosed", "05 01 09 06 A1 01 75 08 95 01 81 02", {Caps(0x01, 0x06, 2, 0, 0)}, "not closed"},
    {"ReportIdZero", "05 01 09 06 A1 01 85 00 C0", {Caps(0x01, 0x06, 0, 0, 0)}, "report ID 0"},
    {"ReportTooLongForWindows",
     "06 00 FF 09 01 A1 01 77 FF FF 00 00 97 FF FF 00 00 81 02 C0",
     {Caps(0xFF00, 0x01, 0xFFFF, 0, 0)},
     "longer than 65534 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Descriptor, DescriptorCases, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of a real descriptor is a descriptor the parser may be handed
// (a broken device, a driver's fix-up gone wrong): it reports the cut and
// never invents collections or lengths the whole descriptor does not have.
TEST(DescriptorRobustness, EveryCutOfARealDescriptorIsReported) {
    const WindowsCapsFile file = LoadWindowsCaps();
    ASSERT_EQ(file.error, "");
    for (const auto& row : file.rows) {
        const std::vector<Caps> whole = CapsOf(ParseReportDescriptor(row.descriptor));
        for (std::size_t cut = 1; cut < row.descriptor.size(); ++cut) {
            SCOPED_TRACE("line " + std::to_string(row.line) + " cut at " + std::to_string(cut));
            const std::vector<std::uint8_t> part(row.descriptor.begin(),
                                                 row.descriptor.begin() + static_cast<long>(cut));
            const DescriptorParse parse = ParseReportDescriptor(part);
            // Every collection in the file closes at its descriptor's last
            // byte, so a cut that reached one left it open or cut an item.
            if (!parse.collections.empty()) {
                EXPECT_NE(parse.error, "");
            }
            ASSERT_LE(parse.collections.size(), whole.size());
            for (std::size_t i = 0; i < parse.collections.size(); ++i) {
                const Caps got(parse.collections[i]);
                EXPECT_EQ(got.usagePage, whole[i].usagePage);
                EXPECT_EQ(got.usage, whole[i].usage);
                EXPECT_LE(got.input, whole[i].input);
                EXPECT_LE(got.output, whole[i].output);
                EXPECT_LE(got.feature, whole[i].feature);
            }
        }
    }
}

// Arbitrary bytes: no crash (run it under a sanitizer to catch a read past
// the end), and a report always holds a bit, so a length is never 1.
TEST(DescriptorRobustness, ArbitraryBytesGiveNoImpossibleLengths) {
    // Half the bytes are item prefixes that matter, so that collections,
    // reports, push/pop and long items come up often.
    static constexpr std::uint8_t kPrefixes[] = {0x05, 0x09, 0x0B, 0x19, 0x75, 0x77, 0x95, 0x97, 0x85,
                                                 0x81, 0x91, 0xB1, 0xA1, 0xC0, 0xA4, 0xB4, 0xFE};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> prefix(0, std::size(kPrefixes) - 1);
    std::uniform_int_distribution<int> length(0, 48);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(random)));
        for (auto& b : bytes) {
            b = byte(random) < 128 ? kPrefixes[prefix(random)] : static_cast<std::uint8_t>(byte(random));
        }
        const DescriptorParse parse = ParseReportDescriptor(bytes);
        ASSERT_LE(parse.collections.size(), bytes.size());
        for (const auto& caps : parse.collections) {
            EXPECT_NE(caps.inputReportByteLength, 1);
            EXPECT_NE(caps.outputReportByteLength, 1);
            EXPECT_NE(caps.featureReportByteLength, 1);
        }
    }
}

}  // namespace
}  // namespace tolv::hidraw::test
