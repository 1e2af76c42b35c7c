// The search for a supported device, as tables of simulated interfaces. Each
// table runs twice: with a listing that already names vendor and product (as
// on Linux) and with one that names nothing until the interface is opened
// (as on Windows). The outcome must be the same.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/chid.h"
#include "support/test_rig.h"

namespace tolv::test {
namespace {

// Blanks the four fields between the detail error and the location, so that the search can learn
// vendor and product only by opening an interface. The path must survive because Open needs it,
// and the detail error because the NoDetails verdict rests on it. Opening is passed through to the
// wrapped platform, so handles still count as the simulator's own.
class ListingWithoutIds final : public PlatformDecorator {
public:
    using PlatformDecorator::PlatformDecorator;
    std::vector<HidInterfaceInfo> ListInterfaces() override {
        auto list = inner_.ListInterfaces();
        for (auto& info : list) {
            // The values are matched to the fields by position, so a field added or moved in
            // HidInterfaceInfo needs a change here too. The new value is built in full before it
            // is assigned, which is why it may read from the very entry it replaces.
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

using enum InterfaceVerdict;

// Each row is also what `list` says of every interface: the search must take
// exactly the one the survey calls accepted, for the same reasons.
struct SearchCase {
    const char* name;
    const char* scenario;
    std::vector<InterfaceVerdict> verdicts;  // one per interface, in listing order
    // Not always the release of the accepted interface itself: with
    // "usage=5,rel=0x0150;rel=0x0137" the second interface is taken but 0x0150 is expected. The
    // zeros stay in rows where nothing is accepted, since the test moves on before it compares
    // them.
    std::int32_t release = 0;                // of the accepted connection
    std::int32_t productId = 0;
};

// A semicolon separates interfaces and a comma the settings of one. A setting left out takes the
// default device's value: "pid=0x1001" alone is expected with release 0x0137, and "usage=0" alone
// with product 0x1023. The number of verdicts must equal the number of interfaces, because the two
// lists are compared whole.
const SearchCase kSearchCases[] = {
    {"nothing present yet", "at=100000", {}},
    {"the default device", "pid=0x1023,rel=0x0137", {Accepted}, 0x0137, 0x1023},
    {"each supported product", "pid=0x1002,rel=0x0204", {Accepted}, 0x0204, 0x1002},
    {"other product skipped", "pid=0x1003;pid=0x1001,rel=0x0203", {OtherIds, Accepted}, 0x0203, 0x1001},
    {"other vendor skipped", "vid=0x1234;pid=0x1001", {OtherIds, Accepted}, 0x0137, 0x1001},
    {"collection with usage 0 chosen",
     "dev=1,usage=1;dev=1,usage=0;dev=1,usage=2",
     {OtherUsage, Accepted, OtherUsage},
     0x0137,
     0x1023},
    {"every matching collection has a usage", "usage=1;usage=0x0C", {OtherUsage, OtherUsage}},
    {"first usable wins", "pid=0x1001,rel=0x0203;pid=0x1002,rel=0x0204", {Accepted, UsableNotChosen}, 0x0203, 0x1001},
    {"unopenable interface skipped", "open=fail;pid=0x1002,rel=0x0205", {CannotOpen, Accepted}, 0x0205, 0x1002},
    // The release number comes from the first interface with the right
    // IDs, even when it is rejected for its usage or its capabilities.
    {"release of the first matching interface",
     "usage=5,rel=0x0150;rel=0x0137",
     {OtherUsage, Accepted},
     0x0150,
     0x1023},
    {"release of one without capabilities", "caps=fail,rel=0x0150;rel=0x0137", {NoCaps, Accepted}, 0x0150, 0x1023},
    // Without attributes nothing says it is ours: its release does not count.
    {"no attributes", "attributes=fail,rel=0x0150;rel=0x0137", {NoAttributes, Accepted}, 0x0137, 0x1023},
    {"no details", "details=fail;pid=0x1001,rel=0x0203", {NoDetails, Accepted}, 0x0203, 0x1001},
    {"nothing usable among failures",
     "details=fail;open=fail;attributes=fail;caps=fail;usage=3",
     {NoDetails, CannotOpen, NoAttributes, NoCaps, OtherUsage}},
    {"every kind at once",
     "vid=0x1234;pid=0x1003;usage=1,rel=0x0120;open=fail;details=fail;attributes=fail;caps=fail;"
     "pid=0x1002,rel=0x0204;pid=0x1001",
     {OtherIds, OtherIds, OtherUsage, CannotOpen, NoDetails, NoAttributes, NoCaps, Accepted, UsableNotChosen},
     0x0120,
     0x1002},
};

// The parameter says whether the listing names vendor and product: true uses the simulator's
// listing as it is, false the one with the IDs blanked.
class SearchTest : public ::testing::TestWithParam<bool> {};

// The survey serves as the yardstick for the search. It runs first on the same platform and is
// checked against the table; what it accepted and which failures came before that then tell what
// FindDevice must return, connect to and report. Clock, sink and simulator are made anew for each
// row, so neither messages nor handles carry over.
TEST_P(SearchTest, AcceptsWhatTheSurveyCallsAccepted) {
    const bool listingKnowsIds = GetParam();
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        MemorySink sink;
        sim::SimulatedPlatform sim(ScenarioOf(c.scenario), clock, app::CatalogFirmwareModel());
        ListingWithoutIds windowsLike(sim);
        // The cast gives both branches a common type. Without it the conditional would have two
        // unrelated derived classes to choose between and would not compile.
        HidPlatform& platform = listingKnowsIds ? static_cast<HidPlatform&>(sim) : windowsLike;

        const std::vector<InterfaceSurvey> survey = SurveyInterfaces(platform, kTestVendorId);
        std::vector<InterfaceVerdict> verdicts;
        const InterfaceSurvey* accepted = nullptr;
        std::vector<std::string> reported;  // what the search must say, in order
        // Failures count only up to the accepted interface, because the search stops there. In
        // "open=fail;pid=0x1002,rel=0x0205" one "CreateFile: " is due; had the failing interface
        // come second, none would be. Missing attributes or capabilities add no message to the
        // list.
        for (const InterfaceSurvey& row : survey) {
            verdicts.push_back(row.verdict);
            if (row.verdict == Accepted) accepted = &row;
            if (accepted == nullptr && row.verdict == NoDetails)
                reported.push_back("SetupDiGetDeviceInterfaceDetail: ");
            if (accepted == nullptr && row.verdict == CannotOpen) reported.push_back("CreateFile: ");
        }
        EXPECT_EQ(verdicts, c.verdicts);
        // This has to be zero before the search starts, or the count of two at the end would not
        // tell which handles the search itself holds.
        EXPECT_EQ(sim.OpenHandleCount(), 0u) << "the survey left an interface open";

        CHID hid(platform, sink, kTestVendorId);
        const bool found = hid.FindDevice();
        // Fatal on purpose: the code after the branch below reads through the accepted pointer,
        // which is null when nothing was accepted.
        ASSERT_EQ(found, accepted != nullptr);
        ASSERT_EQ(sink.Texts().size(), reported.size()) << ::testing::PrintToString(sink.Texts());
        // A prefix test: rfind with position 0 matches only at the start. What follows the prefix
        // is the system's own wording, which this test leaves open.
        for (std::size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(sink.Texts()[i].rfind(reported[i], 0), 0u) << sink.Texts()[i];
        }
        if (!found) {
            EXPECT_EQ(sim.OpenHandleCount(), 0u) << "a rejected interface was left open";
            EXPECT_EQ(hid.connection.controlHandle, kNoHandle);
            continue;
        }
        const HidConnection& connection = hid.connection;
        EXPECT_EQ(connection.device.path, accepted->info.path);
        EXPECT_EQ(connection.device.location, accepted->info.location);
        // Compared with the table and not with the accepted row, since the release may come from
        // an earlier interface with the right IDs. The product ID has no such exception and is
        // checked against both.
        EXPECT_EQ(connection.releaseNumber, c.release);
        EXPECT_EQ(connection.matchedProductId, c.productId);
        EXPECT_EQ(connection.matchedProductId, accepted->attributes->productId);
        EXPECT_EQ(connection.inputReportLength, accepted->caps->inputReportByteLength);
        // Only the accepted interface's two handles stay open.
        EXPECT_EQ(sim.OpenHandleCount(), 2u);
        EXPECT_TRUE(IsOpenHandle(connection.controlHandle));
        EXPECT_TRUE(IsOpenHandle(connection.readHandle));
        // Asking the simulator through the control handle shows which device the handle really
        // belongs to. The path alone could be right while the handle was still that of an
        // interface tried earlier.
        HidAttributes attributes;
        ASSERT_TRUE(sim.GetAttributes(connection.controlHandle, attributes));
        EXPECT_EQ(attributes.productId, c.productId);
    }
}

INSTANTIATE_TEST_SUITE_P(Listing, SearchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithIds" : "WithoutIds"; });

// Two foreign devices come before ours. The listing already names their IDs, so they must be
// passed over unopened; opening a stranger's device could disturb it.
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
    // Counting from zero, "sim:2" is the third interface. It appears twice because an accepted
    // interface is opened once for the control handle and once for the read handle.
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

// The control handle is opened first and the read handle second, so failing the second call leaves
// a device that can be controlled but not read. The search must still accept it, keep the failed
// value in readHandle and leave one message.
TEST(SearchTest, SecondOpenFailureStillAccepts) {
    VirtualClock clock;
    MemorySink sink;
    sim::SimulatedPlatform sim(ScenarioOf(""), clock, app::CatalogFirmwareModel());
    class SecondOpenFails final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        int opens = 0;
        HidHandle Open(const std::string& path) override { return ++opens == 2 ? kFailedOpen : inner_.Open(path); }
        // The line ending must be gone from the reported text, as the expected message below
        // shows.
        SystemError LastError() override { return {ErrorKind::Other, "Device busy\r\n"}; }
    } platform(sim);
    CHID hid(platform, sink, kTestVendorId);
    ASSERT_TRUE(hid.FindDevice());
    EXPECT_EQ(hid.connection.readHandle, kFailedOpen);
    EXPECT_TRUE(IsOpenHandle(hid.connection.controlHandle));
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"CreateFile Control: Device busy"}));
}

// The IDs are weighed before the detail error. The first interface has another product ID and is
// dropped silently although its details are broken too; the second has the right IDs, so its
// failure is reported once.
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
    // The second interface has the right IDs and release 0x0140, yet the release is 0x0141: an
    // interface whose details cannot be read does not supply it.
    EXPECT_EQ(hid.connection.releaseNumber, 0x0141);
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"SetupDiGetDeviceInterfaceDetail: malformed report descriptor"}));

    const auto survey = SurveyInterfaces(platform, kTestVendorId);
    ASSERT_EQ(survey.size(), 3u);
    EXPECT_EQ(survey[0].verdict, InterfaceVerdict::OtherIds);
    EXPECT_EQ(survey[1].verdict, InterfaceVerdict::NoDetails);
    EXPECT_EQ(survey[2].verdict, InterfaceVerdict::Accepted);
}

TEST(DiagnosticsTest, TrailingWhiteSpaceGoesAndRepeatsAreDropped) {
    EXPECT_EQ(FormatDiagnostic("CreateFile: ", {ErrorKind::Other, "Access is denied.\r\n"}),
              "CreateFile: Access is denied.");
    // With no system text the label stands alone. Trimming works on the joined text, so in the
    // next case the label's own trailing space goes as well.
    EXPECT_EQ(FormatDiagnostic("Read Error", {ErrorKind::None, ""}), "Read Error");
    EXPECT_EQ(FormatDiagnostic("x: ", {ErrorKind::None, " \t"}), "x:");

    // The second argument is how many texts the sink remembers. With two, the second "a" and "b"
    // are dropped; with three, the last "a" would be dropped too and the expected output would
    // lose its final line.
    std::ostringstream out;
    StreamSink sink(out, 2);
    for (const char* text : {"a", "b", "a", "b", "c", "a"}) sink.Write(text);
    // The poll repeats a and b; c pushes a out of memory, so a shows again.
    EXPECT_EQ(out.str(), "a\nb\nc\na\n");
}

}  // namespace
}  // namespace tolv::test
