// The search for a supported device, as tables of simulated interfaces. Each
// table runs twice: with a listing that already names vendor and product (as
// on Linux) and with one that names nothing until the interface is opened
// (as on Windows). The outcome must be the same.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "app/common/platform_choice.h"
#include "device/chid.h"
#include "support/test_rig.h"

namespace tolv::test {
namespace {

class ListingWithoutIds final : public PlatformDecorator {
public:
    using PlatformDecorator::PlatformDecorator;
    std::vector<HidInterfaceInfo> ListInterfaces() override {
        auto list = inner_.ListInterfaces();
        for (auto& info : list) {
            info = HidInterfaceInfo{info.path, info.detailError, {}, {}, {}, {}, info.location, info.serial};
        }
        return list;
    }
    int opens = 0;
    HidHandle Open(const std::string& path) override {
        ++opens;
        return inner_.Open(path);
    }
};

struct SearchCase {
    const char* name;
    const char* scenario;
    std::optional<std::size_t> accepted;  // scenario index of the accepted interface
    std::int32_t release = 0;
    std::int32_t productId = 0;
};

const SearchCase kSearchCases[] = {
    {"nothing present yet", "at=100000", std::nullopt},
    {"the default device", "pid=0x1023,rel=0x0137", 0, 0x0137, 0x1023},
    {"each supported product", "pid=0x1002,rel=0x0204", 0, 0x0204, 0x1002},
    {"other product skipped", "pid=0x1003;pid=0x1001,rel=0x0203", 1, 0x0203, 0x1001},
    {"other vendor skipped", "vid=0x1234;pid=0x1001", 1, 0x0137, 0x1001},
    {"collection with usage 0 chosen", "dev=1,usage=1;dev=1,usage=0;dev=1,usage=2", 1, 0x0137, 0x1023},
    {"every matching collection has a usage", "usage=1;usage=0x0C", std::nullopt},
    {"first usable wins", "pid=0x1001,rel=0x0203;pid=0x1002,rel=0x0204", 0, 0x0203, 0x1001},
    {"unopenable interface skipped", "open=fail;pid=0x1002,rel=0x0205", 1, 0x0205, 0x1002},
    // The release number comes from the first interface with the right
    // IDs, even when it is rejected for its usage.
    {"release of the first matching interface", "usage=5,rel=0x0150;rel=0x0137", 1, 0x0150, 0x1023},
};

class SearchTest : public ::testing::TestWithParam<bool> {};

TEST_P(SearchTest, AcceptsTheFirstSupportedUsableInterface) {
    const bool listingKnowsIds = GetParam();
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        MemorySink sink;
        sim::SimulatedPlatform sim(ScenarioOf(c.scenario), clock, app::CatalogFirmwareModel());
        ListingWithoutIds windowsLike(sim);
        HidPlatform& platform = listingKnowsIds ? static_cast<HidPlatform&>(sim) : windowsLike;
        CHID hid(platform, sink, kTestVendorId);

        const bool found = hid.FindDevice();
        EXPECT_EQ(found, c.accepted.has_value());
        EXPECT_EQ(hid.searchHandle, kNoHandle);
        EXPECT_FALSE(hid.interfaceDetail.has_value());
        if (!found) {
            EXPECT_EQ(sim.OpenHandleCount(), 0u) << "a rejected interface was left open";
            EXPECT_EQ(hid.controlHandle, kNoHandle);
            continue;
        }
        EXPECT_EQ(hid.releaseNumber, c.release);
        EXPECT_EQ(hid.matchedProductId, c.productId);
        EXPECT_EQ(hid.vendorId, kTestVendorId);
        EXPECT_EQ(hid.capabilityState, kCapsUsable);
        EXPECT_EQ(hid.inputReportLength, 64);
        // Only the accepted interface's two handles stay open.
        EXPECT_EQ(sim.OpenHandleCount(), 2u);
        EXPECT_TRUE(IsOpenHandle(hid.controlHandle));
        EXPECT_TRUE(IsOpenHandle(hid.readHandle));
        HidAttributes attributes;
        ASSERT_TRUE(sim.GetAttributes(hid.controlHandle, attributes));
        EXPECT_EQ(attributes.productId, c.productId);
    }
}

INSTANTIATE_TEST_SUITE_P(Listing, SearchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithIds" : "WithoutIds"; });

TEST(SearchTest, LinuxStyleListingNeverOpensOtherDevices) {
    VirtualClock clock;
    NullSink sink;
    sim::SimulatedPlatform sim(ScenarioOf("vid=0x1234;pid=0x7777;pid=0x1001"), clock, app::CatalogFirmwareModel());
    class CountingOpens final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        std::vector<std::string> opened;
        HidHandle Open(const std::string& path) override {
            opened.push_back(path);
            return inner_.Open(path);
        }
    } platform(sim);
    CHID hid(platform, sink, kTestVendorId);
    ASSERT_TRUE(hid.FindDevice());
    EXPECT_EQ(platform.opened, (std::vector<std::string>{"sim:2", "sim:2"}));
}

TEST(SearchTest, FailuresLeaveDiagnosticsAndTheSearchGoesOn) {
    VirtualClock clock;
    MemorySink sink;
    sim::SimulatedPlatform sim(ScenarioOf("open=fail;rel=0x0140"), clock, app::CatalogFirmwareModel());
    CHID hid(sim, sink, kTestVendorId);
    ASSERT_TRUE(hid.FindDevice());
    ASSERT_EQ(sink.Texts().size(), 1u);
    EXPECT_EQ(sink.Texts()[0].rfind("CreateFile: ", 0), 0u) << sink.Texts()[0];
    EXPECT_GT(sink.Texts()[0].size(), std::string("CreateFile: ").size()) << "the system's words are missing";
}

TEST(SearchTest, SecondOpenFailureStillAccepts) {
    VirtualClock clock;
    MemorySink sink;
    sim::SimulatedPlatform sim(ScenarioOf(""), clock, app::CatalogFirmwareModel());
    class SecondOpenFails final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        int opens = 0;
        HidHandle Open(const std::string& path) override {
            return ++opens == 2 ? kFailedOpen : inner_.Open(path);
        }
        SystemError LastError() override { return {ErrorKind::Other, "Device busy\r\n"}; }
    } platform(sim);
    CHID hid(platform, sink, kTestVendorId);
    ASSERT_TRUE(hid.FindDevice());
    EXPECT_EQ(hid.readHandle, kFailedOpen);
    EXPECT_TRUE(IsOpenHandle(hid.controlHandle));
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"CreateFile Control: Device busy"}));
}

TEST(SearchTest, DetailFailuresAreReportedOnlyForCandidates) {
    VirtualClock clock;
    MemorySink sink;
    sim::SimulatedPlatform sim(ScenarioOf("pid=0x7777;rel=0x0140;rel=0x0141"), clock, app::CatalogFirmwareModel());
    // The first two cannot be described (a descriptor that does not parse,
    // say); only the one that could be ours is worth a word.
    class BrokenDetails final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        std::vector<HidInterfaceInfo> ListInterfaces() override {
            auto list = inner_.ListInterfaces();
            for (std::size_t i = 0; i < 2 && i < list.size(); ++i) {
                list[i].detailError = SystemError{ErrorKind::Other, "malformed report descriptor\n"};
            }
            return list;
        }
    } platform(sim);
    CHID hid(platform, sink, kTestVendorId);
    ASSERT_TRUE(hid.FindDevice());
    EXPECT_EQ(hid.releaseNumber, 0x0141);
    EXPECT_EQ(sink.Texts(),
              (std::vector<std::string>{"SetupDiGetDeviceInterfaceDetail: malformed report descriptor"}));

    const auto survey = SurveyInterfaces(platform, kTestVendorId);
    ASSERT_EQ(survey.size(), 3u);
    EXPECT_EQ(survey[0].verdict, InterfaceVerdict::OtherIds);
    EXPECT_EQ(survey[1].verdict, InterfaceVerdict::NoDetails);
    EXPECT_EQ(survey[2].verdict, InterfaceVerdict::Accepted);
}

TEST(DiagnosticsTest, TrailingWhiteSpaceGoesAndRepeatsAreDropped) {
    EXPECT_EQ(FormatDiagnostic("CreateFile: ", {ErrorKind::Other, "Access is denied.\r\n"}),
              "CreateFile: Access is denied.");
    EXPECT_EQ(FormatDiagnostic("Read Error", {ErrorKind::None, ""}), "Read Error");
    EXPECT_EQ(FormatDiagnostic("x: ", {ErrorKind::None, " \t"}), "x:");

    std::ostringstream out;
    StreamSink sink(out, 2);
    for (const char* text : {"a", "b", "a", "b", "c", "a"}) sink.Write(text);
    // The poll repeats a and b; c pushes a out of memory, so a shows again.
    EXPECT_EQ(out.str(), "a\nb\nc\na\n");
}

}  // namespace
}  // namespace tolv::test
