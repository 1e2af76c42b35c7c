// The recorder over the simulated devices and the replay on its own: what is
// masked, how strict the replay is, and its two kinds of time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/common/platform_choice.h"
#include "device/feature_report.h"
#include "device/recording/recording_platform.h"
#include "device/recording/replay_platform.h"
#include "device/simulated/simulated_platform.h"
#include "tolv_config.h"
#include "support/temp_name.h"

namespace tolv::recording {
namespace {

// Binary mode keeps the bytes as they were written, with no newline translation on Windows. A file
// that cannot be opened gives an empty string here, not an error, so it is the callers' checks on
// the text that fail.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempPath(const std::string& name) { return tolv::test::UniqueTempPath(name, ".jsonl").string(); }

// Two simulated devices with serial numbers, listed twice and each opened.
std::string RecordTwoDevices(bool masked) {
    const std::string path = TempPath(masked ? "masked" : "plain");
    VirtualClock clock;
    // The semicolon separates two devices. Their serial numbers differ in the last digit, so the
    // masking has two values to keep apart.
    sim::ScenarioResult scenario = sim::ParseScenario("serial=SN-0042;serial=SN-0043", kSupportedVendorId);
    sim::SimulatedPlatform devices(std::move(*scenario.scenario), clock, app::CatalogFirmwareModel());
    {
        // The inner block drops the recorder and this function's hold on the file before ReadAll
        // opens the same path.
        auto file = std::make_shared<RecordingFile>(path, Header{"linux", true, masked});
        RecordingPlatform recorder(devices, file);
        // The first result is kept for its paths. The second search finds the same devices, which
        // makes the recorder write the short "same" form that the masking test looks for.
        const auto list = recorder.ListInterfaces();
        (void)recorder.ListInterfaces();
        // Each device adds an open and a close, so the entries run: list, list, open, close, open,
        // close.
        for (const HidInterfaceInfo& info : list) recorder.Close(recorder.Open(info.path));
        EXPECT_TRUE(file->Flush());
    }
    const std::string text = ReadAll(path);
    std::filesystem::remove(path);
    return text;
}

TEST(Recorder, MasksNodePathsAndSerialNumbersWithStablePlaceholders) {
    const std::string text = RecordTwoDevices(true);
    // "sim:" begins the simulated devices' real paths, as the plain recording shows with "sim:1".
    EXPECT_EQ(text.find("sim:"), std::string::npos) << text;
    // This is the part both serial numbers share, so one search of the text covers SN-0042 and
    // SN-0043.
    EXPECT_EQ(text.find("SN-004"), std::string::npos) << text;
    const ParseResult parsed = ParseRecording(text);
    ASSERT_TRUE(parsed.recording) << parsed.error;
    EXPECT_TRUE(parsed.recording->header.masked);
    const auto& e = parsed.recording->entries;
    // Asserted, not expected, because the checks below index entries up to e[4] and must not run
    // on a shorter list.
    ASSERT_EQ(e.size(), 6u);  // list, list again, open and close of each
    ASSERT_EQ(e[0].interfaces.size(), 2u);
    // The numbers follow the order of the listing, and nodes and serial numbers are counted
    // separately.
    EXPECT_EQ(e[0].interfaces[0].path, "masked-node-1");
    EXPECT_EQ(e[0].interfaces[1].path, "masked-node-2");
    EXPECT_EQ(e[0].interfaces[0].serial, "masked-serial-1");
    EXPECT_EQ(e[0].interfaces[1].serial, "masked-serial-2");
    EXPECT_EQ(e[0].interfaces[0].location, "port:0");  // a port is no one's secret, and tells devices apart
    // Looked for in the raw text, since what matters here is how the second search is written, not
    // what it parses to.
    EXPECT_NE(text.find(R"("same":true)"), std::string::npos);
    // e[2] and e[4] are the two opens. They must carry the placeholders given at the listing, or a
    // replay could not match an open to a listed device.
    EXPECT_EQ(e[2].path, "masked-node-1");
    EXPECT_EQ(e[4].path, "masked-node-2");

    // The placeholders are all a replay needs.
    ReplayPlatform replay(std::move(*parsed.recording), {});
    // From here the calls repeat RecordTwoDevices in the same order, with the placeholders in
    // place of the real paths.
    ASSERT_EQ(replay.ListInterfaces().size(), 2u);
    (void)replay.ListInterfaces();
    replay.Close(replay.Open("masked-node-1"));
    replay.Close(replay.Open("masked-node-2"));
    // An empty verdict says two things: no call differed, and no recorded call was left unmade.
    EXPECT_EQ(replay.Verdict(), "");
}

// A system whose one node refuses the open with words that name it, as the
// kernel backend's do.
class RefusingNode final : public HidPlatform {
public:
    // The same words reach the recorder by two ways, as the listed node's detailError and through
    // LastError after the refused open, so a masked recording has to cover both.
    explicit RefusingNode(std::string text) : text_(std::move(text)) {}
    std::vector<HidInterfaceInfo> ListInterfaces() override {
        HidInterfaceInfo info;
        // The recorder learns of the node from this path. The error texts name it in full or by
        // its last part, "hidraw3".
        info.path = "/dev/hidraw3";
        info.detailError = SystemError{ErrorKind::Other, text_};
        return {info};
    }
    // The refused open is the second and last call the test records; the other device calls are
    // there to complete the interface.
    HidHandle Open(const std::string&) override { return kFailedOpen; }
    bool GetAttributes(HidHandle, HidAttributes&) override { return false; }
    bool GetCaps(HidHandle, HidCaps&) override { return false; }
    bool SetFeature(HidHandle, const std::uint8_t*, std::size_t) override { return false; }
    bool GetFeature(HidHandle, std::uint8_t*, std::size_t) override { return false; }
    bool Read(HidHandle, std::uint8_t*, std::size_t, std::size_t&) override { return false; }
    void WakeRead(HidHandle) override {}
    void Close(HidHandle) override {}
    SystemError LastError() override { return {ErrorKind::NotFound, text_}; }

private:
    std::string text_;
};

// One text and its two expected forms: the masked round compares with `masked`, and the plain
// round expects `system` back unchanged.
struct ErrorText {
    const char* name;
    std::string system;  // the system's words
    std::string masked;  // as a masked recording keeps them
};

// GoogleTest finds this function through the argument's namespace and prints the case's name in
// its messages instead of the bytes of the struct.
void PrintTo(const ErrorText& c, std::ostream* os) { *os << c.name; }

class RecorderErrorTexts : public testing::TestWithParam<ErrorText> {};

TEST_P(RecorderErrorTexts, NameNoNodeInAMaskedRecording) {
    const ErrorText& c = GetParam();
    // The plain round runs the same words through the same calls, which shows that a changed text
    // comes from the masking and from nothing else.
    for (const bool masked : {true, false}) {
        const std::string path = TempPath("error-text");
        RefusingNode system(c.system);
        {
            auto file = std::make_shared<RecordingFile>(path, Header{"linux", false, masked});
            RecordingPlatform recorder(system, file);
            // One node is listed, so this makes one open, and its failure is recorded as the
            // second entry.
            for (const HidInterfaceInfo& info : recorder.ListInterfaces()) (void)recorder.Open(info.path);
            ASSERT_TRUE(file->Flush());
        }
        const ParseResult parsed = ParseRecording(ReadAll(path));
        std::filesystem::remove(path);
        ASSERT_TRUE(parsed.recording) << parsed.error;
        const auto& e = parsed.recording->entries;
        ASSERT_EQ(e.size(), 2u);  // the listing and the open
        // at(0) throws on an empty listing, which GoogleTest reports as a failure, where [0] would
        // read past the end.
        ASSERT_TRUE(e[0].interfaces.at(0).detailError);
        const std::string expected = masked ? c.masked : c.system;
        EXPECT_EQ(e[0].interfaces[0].detailError->text, expected) << (masked ? "masked" : "plain");
        // e[1] is the refused open, so this checks the words that came through LastError, as the
        // line before checks those that came with the listing.
        EXPECT_EQ(e[1].error.text, expected) << (masked ? "masked" : "plain");
    }
}

// A path is replaced as a whole: "/dev/hidraw3" becomes "masked-node-1", not "/dev/masked-node-1".
// A name has to match to its end: replacing the bare characters "hidraw3" would turn "hidraw30"
// into "masked-node-10", a node that was never listed.
INSTANTIATE_TEST_SUITE_P(
    Recorder, RecorderErrorTexts,
    testing::Values(ErrorText{"ByItsNodeName", "hidraw3 now belongs to another device, 1234:5678 (listed as f055:1023)",
                              "masked-node-1 now belongs to another device, 1234:5678 (listed as f055:1023)"},
                    ErrorText{"ByItsPath", "cannot open /dev/hidraw3: Permission denied",
                              "cannot open masked-node-1: Permission denied"},
                    // Another node, never listed, is not this one.
                    ErrorText{"NotInAnotherNodesName", "hidraw30 took its place", "hidraw30 took its place"},
                    ErrorText{"WithoutANode", "Permission denied", "Permission denied"}),
    [](const testing::TestParamInfo<ErrorText>& info) { return std::string(info.param.name); });

TEST(Recorder, PlainKeepsThem) {
    // The counterpart of the masking test: it shows that paths and serial numbers do reach the
    // file when masking is off, so their absence there means something.
    const std::string text = RecordTwoDevices(false);
    EXPECT_NE(text.find(R"("path":"sim:1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("serial":"SN-0043")"), std::string::npos) << text;
}

// A read the program wakes at its end ends by its own doing, not the
// device's: the recording leaves it out, as a read still blocked at the end,
// and the replay's read blocks until it is woken the same way.
TEST(Recorder, AWokenReadIsLeftOutAndItsReplayIsWokenToo) {
    const std::string path = TempPath("woken");
    VirtualClock clock;
    sim::ScenarioResult scenario = sim::ParseScenario("rel=0x0137", kSupportedVendorId);
    sim::SimulatedPlatform devices(std::move(*scenario.scenario), clock, app::CatalogFirmwareModel());
    // Takes any HidPlatform, so that the recorder and later the replay go through exactly the same
    // steps.
    auto readUntilWoken = [](HidPlatform& platform, HidHandle reading) {
        // Atomic because the monitor thread writes it while this thread polls it.
        std::atomic<bool> returned{false};
        std::thread monitor([&] {
            std::uint8_t buffer[100];
            std::size_t got = 0;
            // A woken read returns false, just as a failed one does; the return value alone does
            // not tell the two apart.
            EXPECT_FALSE(platform.Read(reading, buffer, sizeof buffer, got));
            returned = true;
        });
        // Real time, not the virtual clock: 50 ms for the monitor to get into its read. A read
        // that did not block would have set `returned` by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load()) << "the read did not block";
        // The wake has to come before the join, which would otherwise wait for a read that nothing
        // ends.
        platform.WakeRead(reading);
        monitor.join();
    };
    {
        auto file = std::make_shared<RecordingFile>(path, Header{"linux", true, false});
        RecordingPlatform recorder(devices, file);
        const auto list = recorder.ListInterfaces();
        ASSERT_EQ(list.size(), 1u);
        const HidHandle control = recorder.Open(list[0].path);
        // A second handle on the same path, used for the read alone. The replay below opens the
        // two in this order again, because the opens are recorded calls with handles of their own.
        const HidHandle reading = recorder.Open(list[0].path);
        readUntilWoken(recorder, reading);
        // The closes are recorded too, the reading handle's first, and the replay has to repeat
        // that order.
        recorder.Close(reading);
        recorder.Close(control);
        EXPECT_TRUE(file->Flush());
    }
    const std::string text = ReadAll(path);
    std::filesystem::remove(path);
    EXPECT_EQ(text.find(R"("call":"read")"), std::string::npos) << text;

    ParseResult parsed = ParseRecording(text);
    ASSERT_TRUE(parsed.recording) << parsed.error;
    ReplayPlatform replay(std::move(*parsed.recording), {});
    const auto list = replay.ListInterfaces();
    ASSERT_EQ(list.size(), 1u);
    const HidHandle control = replay.Open(list[0].path);
    const HidHandle reading = replay.Open(list[0].path);
    readUntilWoken(replay, reading);
    replay.Close(reading);
    replay.Close(control);
    // The replay's read has no entry in the recording, and the verdict must still be empty: a read
    // that is woken does not count as a difference.
    EXPECT_EQ(replay.Verdict(), "");
}

// Reports in hex: 4 digits and 76 zeros make 80 digits, or 40 bytes, the length the recorded get
// asks for. Byte 1 tells them apart: 08 is named identify in the verdicts and 01 get-info.
const std::string kIdentify = "0008" + std::string(76, '0');
const std::string kGetInfo = "0001" + std::string(76, '0');
const std::string kReply = "0003" + std::string(76, '0');

// A search, an open and an identify exchange, as a session begins.
std::string Session() {
    return R"({"recording":"tolv-update session","version":1,"system":"windows","simulated":false,"masked":true})"
           "\n"
           R"({"t":0,"call":"list","interfaces":[{"path":"p","vid":61525,"pid":4131}]})"
           "\n"
           R"({"t":5,"call":"open","path":"p","h":1})"
           "\n"
           R"({"t":10,"call":"set","h":1,"ok":true,"data":")" +
           kIdentify + "\"}\n" + R"({"t":60,"call":"get","h":1,"length":40,"ok":true,"data":")" + kReply + "\"}\n" +
           R"({"t":70,"call":"close","h":1})"
           "\n";
}

ReplayPlatform ReplayOf(const std::string& text, ReplayOptions options = {}) {
    ParseResult parsed = ParseRecording(text);
    EXPECT_TRUE(parsed.recording) << parsed.error;
    // Built in the return statement, so since C++17 the platform is constructed directly in the
    // caller's variable and is not moved.
    return ReplayPlatform(std::move(*parsed.recording), options);
}

std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time, so "0008" gives the bytes 00 and 08. A single digit left at the
    // end is dropped, and a pair that does not start with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

bool Set(HidPlatform& p, HidHandle h, const std::string& hex) {
    const auto bytes = Bytes(hex);
    // The length sent follows from the text: the 80-digit constants above go out as 40 bytes.
    return p.SetFeature(h, bytes.data(), bytes.size());
}

// Asks for a whole report and drops the answer, for the runs where it matters only whether the get
// succeeds. A run that looks at the reply or asks for another length calls GetFeature itself.
bool Get(HidPlatform& p, HidHandle h) {
    FeatureReport report;
    return p.GetFeature(h, report.bytes.data(), report.bytes.size());
}

struct Run {
    const char* name;
    std::function<void(HidPlatform&)> calls;
    // Otherwise a part of the verdict, from the line number on, so that a case need not spell out
    // the whole message.
    std::string verdict;  // empty when the run is the recorded one
};

class ReplayStrictness : public testing::TestWithParam<Run> {};

TEST_P(ReplayStrictness, NamesTheFirstDifference) {
    ReplayOptions options;
    // How long a call waits for the calls recorded before it. SkipsACall runs into this limit and
    // finds the 200 in its verdict; a small value keeps that case short.
    options.stuckMs = 200;
    ParseResult parsed = ParseRecording(Session());
    ASSERT_TRUE(parsed.recording);
    ReplayPlatform replay(std::move(*parsed.recording), options);
    GetParam().calls(replay);
    // Asked for only after the calls are done: the verdict also reports recorded calls that were
    // not made, so an earlier question would find the run ended too soon.
    const std::string verdict = replay.Verdict();
    // The empty case needs its own comparison, because searching for an empty string succeeds in
    // any text and would let every verdict pass.
    if (GetParam().verdict.empty()) {
        EXPECT_EQ(verdict, "");
    } else {
        EXPECT_NE(verdict.find(GetParam().verdict), std::string::npos) << verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayStrictness,
    testing::Values(Run{"AsRecorded",
                        [](HidPlatform& p) {
                            ASSERT_EQ(p.ListInterfaces().size(), 1u);
                            const HidHandle h = p.Open("p");
                            ASSERT_TRUE(IsOpenHandle(h));
                            ASSERT_TRUE(Set(p, h, kIdentify));
                            FeatureReport report;
                            ASSERT_TRUE(p.GetFeature(h, report.bytes.data(), report.bytes.size()));
                            EXPECT_EQ(report[1], 0x03);  // the recorded reply
                            p.Close(h);
                        },
                        ""},
                    Run{"SearchesMoreOften",
                        [](HidPlatform& p) {
                            // Five searches against one recorded, and another between the get and
                            // the close: how often a program searches depends on timing, so extra
                            // searches are not a difference.
                            for (int i = 0; i < 5; ++i) (void)p.ListInterfaces();
                            const HidHandle h = p.Open("p");
                            ASSERT_TRUE(Set(p, h, kIdentify));
                            ASSERT_TRUE(Get(p, h));
                            (void)p.ListInterfaces();
                            p.Close(h);
                        },
                        ""},
                    Run{"AnotherReport",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            const HidHandle h = p.Open("p");
                            // Both reports are sets of 40 bytes on the same handle and differ in
                            // byte 1 alone, so the replay has to compare the contents.
                            EXPECT_FALSE(Set(p, h, kGetInfo));
                            // From the difference on, the devices are gone.
                            EXPECT_FALSE(Get(p, h));
                            EXPECT_EQ(p.LastError().kind, ErrorKind::DeviceGone);
                            EXPECT_TRUE(p.ListInterfaces().empty());
                        },
                        "line 4: expected set h1 identify " + kIdentify + ", got set h1 get-info " + kGetInfo},
                    Run{"AnotherPath",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            EXPECT_EQ(p.Open("q"), kFailedOpen);
                        },
                        "line 3: expected open p, got open q"},
                    Run{"AnotherCallFirst",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            EXPECT_FALSE(Get(p, p.Open("p")));
                        },
                        "line 4: expected set h1 identify"},
                    Run{"NoSearchFirst", [](HidPlatform& p) { (void)p.Open("p"); },
                        "line 2: expected list, got open p"},
                    Run{"EndsEarly",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            (void)Set(p, p.Open("p"), kIdentify);
                        },
                        "line 5: expected get h1 (40 bytes), but the run ended before it"},
                    Run{"AGetOfAnotherLength",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            const HidHandle h = p.Open("p");
                            ASSERT_TRUE(Set(p, h, kIdentify));
                            // Handle and kind of call are as recorded; 20 bytes against the
                            // recorded 40 is the whole difference.
                            std::uint8_t shorter[20] = {};
                            EXPECT_FALSE(p.GetFeature(h, shorter, sizeof shorter));
                        },
                        "line 5: expected get h1 (40 bytes), got get h1 (20 bytes)"},
                    Run{"GoesOnAfterTheEnd",
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            const HidHandle h = p.Open("p");
                            (void)Set(p, h, kIdentify);
                            (void)Get(p, h);
                            p.Close(h);
                            // All six lines have been used up by now, so there is no expected call
                            // to name and the verdict gives no line number.
                            EXPECT_FALSE(Set(p, h, kIdentify));
                        },
                        "after the last recorded call: got set h1 identify"},
                    Run{"SkipsACall",
                        // The open is never made: the set waits for its turn, in vain.
                        [](HidPlatform& p) {
                            (void)p.ListInterfaces();
                            EXPECT_FALSE(Set(p, 1, kIdentify));
                        },
                        "line 3: expected open p, got set h1 identify " + kIdentify +
                            " (recorded at line 4); the expected call did not come within 200 ms"}),
    [](const testing::TestParamInfo<Run>& info) { return std::string(info.param.name); });

TEST(Replay, InVirtualTimeAnswersAtTheRecordedMomentWithoutWaiting) {
    VirtualClock clock;
    ReplayOptions options;
    // With a clock given as the pace, the replay moves that clock to the recorded moments, so the
    // test can read the time it kept.
    options.pace = &clock;
    ReplayPlatform replay = ReplayOf(Session(), options);
    (void)replay.ListInterfaces();
    const HidHandle h = replay.Open("p");
    ASSERT_TRUE(Set(replay, h, kIdentify));
    // The list, the open and the set are recorded at 0, 5 and 10 ms, so the clock stands at the
    // set's moment.
    EXPECT_EQ(clock.NowMs(), 10u);
    ASSERT_TRUE(Get(replay, h));
    EXPECT_EQ(clock.NowMs(), 60u);  // the device took 50 ms to answer
    replay.Close(h);
    EXPECT_EQ(replay.Verdict(), "");
}

// At the recorded pace, the program's searches against the recorded ones: a
// device is opened and closed (it left), the first search after the close
// saw it gone, a later one saw it back after another search had not.
// Searches are written when they return; the program starts its next one
// on its own 100 ms, which may be before the recorded one returned.
const std::string kLeavesAndComesBack =
    R"({"recording":"tolv-update session","version":1,"system":"linux","simulated":false,"masked":true})"
    "\n"
    R"({"t":0,"call":"list","interfaces":[{"path":"p"}]})"
    "\n"
    R"({"t":5,"call":"open","path":"p","h":1})"
    "\n"
    R"({"t":40,"call":"close","h":1})"
    "\n"
    R"({"t":150,"call":"list","interfaces":[]})"
    "\n"
    R"({"t":150,"call":"removed","path":"p"})"
    "\n"
    R"({"t":250,"call":"list","same":true})"
    "\n"
    R"({"t":350,"call":"list","interfaces":[{"path":"p"}]})"
    "\n"
    R"({"t":360,"call":"open","path":"p","h":2})"
    "\n";

struct Search {
    std::uint64_t at;        // when the program starts it
    std::size_t found;       // devices it finds
    std::uint64_t answered;  // when it returns
};

struct SearchTiming {
    const char* name;
    std::vector<Search> searches;  // after the close
};

void PrintTo(const SearchTiming& c, std::ostream* os) { *os << c.name; }

class ReplaySearchTiming : public testing::TestWithParam<SearchTiming> {};

TEST_P(ReplaySearchTiming, SeesWhatTheRecordedSearchesSaw) {
    VirtualClock clock;
    ReplayOptions options;
    options.pace = &clock;
    ReplayPlatform replay = ReplayOf(kLeavesAndComesBack, options);
    ASSERT_EQ(replay.ListInterfaces().size(), 1u);
    // The close, recorded at 40 ms, is where the device leaves; the searches of the case are
    // measured against what was recorded after it.
    replay.Close(replay.Open("p"));
    for (const Search& search : GetParam().searches) {
        // Puts the clock where the program would start this search. Any later time found after the
        // call is time the replay made the search wait.
        clock.AdvanceTo(search.at);
        EXPECT_EQ(replay.ListInterfaces().size(), search.found) << "the search at " << search.at;
        EXPECT_EQ(clock.NowMs(), search.answered) << "the search at " << search.at;
    }
    // The recording ends with this second open, so it has to succeed, and nothing may be left over
    // when the verdict is taken.
    EXPECT_TRUE(IsOpenHandle(replay.Open("p")));
    EXPECT_EQ(replay.Verdict(), "");
}

// A search started at 140 waits until 150, when the recorded one returned; one started at 170 is
// past that moment and returns at once. The one at 500 still finds nothing, though the device was
// back at 350, because the first search after the close has to see it gone; the one at 600 finds
// it.
INSTANTIATE_TEST_SUITE_P(Replay, ReplaySearchTiming,
                         testing::Values(
                             // The first after the close is the one that saw the device gone: it
                             // answers that, at its recorded moment; before the device is back
                             // (a search had seen it still away) a search answers at once.
                             SearchTiming{"StartedBeforeTheRecordedOneReturned",
                                          {{140, 0, 150}, {300, 0, 300}, {345, 0, 345}, {355, 1, 355}}},
                             SearchTiming{"StartedAfterIt", {{170, 0, 170}, {400, 1, 400}}},
                             SearchTiming{"OnlyOnceItIsBack", {{500, 0, 500}, {600, 1, 600}}}),
                         [](const testing::TestParamInfo<SearchTiming>& info) { return std::string(info.param.name); });

TEST(Replay, AMonitorsReadReturnsWhenItsRecordedTurnComes) {
    const std::string text =
        R"({"recording":"tolv-update session","version":1,"system":"linux","simulated":true,"masked":false})"
        "\n"
        R"({"t":0,"call":"list","interfaces":[{"path":"p"}]})"
        "\n"
        R"({"t":1,"call":"open","path":"p","h":1})"
        "\n"
        R"({"t":1,"call":"open","path":"p","h":2})"
        "\n"
        R"({"t":2,"call":"set","h":1,"ok":true,"data":")" +
        kIdentify + "\"}\n" +
        R"({"t":3,"call":"read","h":2,"length":100,"ok":false,"error":{"kind":"device-gone","text":"gone"}})"
        "\n" +
        R"({"t":4,"call":"close","h":1})"
        "\n";
    ReplayPlatform replay = ReplayOf(text);
    (void)replay.ListInterfaces();
    // The order of the opens decides the handles: the first gets h 1, on which the set and the
    // close are recorded, and the second h 2, on which the read is.
    const HidHandle control = replay.Open("p");
    const HidHandle reading = replay.Open("p");
    std::atomic<bool> returned{false};
    SystemError error;
    std::thread monitor([&] {
        std::uint8_t buffer[100];
        std::size_t got = 0;
        EXPECT_FALSE(replay.Read(reading, buffer, sizeof buffer, got));
        // Taken on the monitor's own thread, straight after the read that failed. The main thread
        // looks at `error` only after the join, so a plain variable is enough.
        error = replay.LastError();
        returned = true;
    });
    // The device was there until after the set: the read must not end before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The read is recorded after the set, which has not been made yet. A read that ended now would
    // tell the program of a lost device too early.
    EXPECT_FALSE(returned.load());
    ASSERT_TRUE(Set(replay, control, kIdentify));
    replay.Close(control);  // waits for the read's turn to pass first
    monitor.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(error.kind, ErrorKind::DeviceGone);
    EXPECT_EQ(error.text, "gone");
    EXPECT_EQ(replay.Verdict(), "");
}

// With --all one thread per device: a device's thread that searches for its
// device's return while another thread still has its finish command to
// send must not be told of the devices as they were before that command
// (its own device, already gone, among them), which no search of the
// recorded run saw.
TEST(Replay, ASearchWaitsForTheOtherThreadsCallsBeforeTheNextChange) {
    const std::string text =
        R"({"recording":"tolv-update session","version":1,"system":"linux","simulated":false,"masked":true})"
        "\n"
        R"({"t":0,"call":"list","interfaces":[{"path":"p"},{"path":"q"}]})"
        "\n"
        R"({"t":1,"call":"open","path":"p","h":1})"
        "\n"
        R"({"t":1,"call":"open","path":"q","h":2})"
        "\n"
        R"({"t":2,"call":"close","h":1})"
        "\n"
        R"({"t":3,"call":"set","h":2,"ok":true,"data":")" +
        kIdentify + "\"}\n" +
        R"({"t":4,"call":"list","interfaces":[{"path":"q"}]})"
        "\n";
    ReplayPlatform replay = ReplayOf(text);
    ASSERT_EQ(replay.ListInterfaces().size(), 2u);
    const HidHandle mine = replay.Open("p");
    HidHandle other = kFailedOpen;
    // The open of q comes from another thread, as it would with a thread for each device. Joining
    // at once keeps the opens in their recorded order and makes `other` ready to read.
    std::thread late([&] { other = replay.Open("q"); });
    late.join();
    replay.Close(mine);
    std::thread finishing([&] {
        // The delay lets the search below start while the set recorded before the next listing is
        // still to come.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(Set(replay, other, kIdentify));
    });
    // The right answer is the listing recorded at 4 ms, with q alone, so the search has to wait
    // for the set recorded at 3 ms. Answered at once, it could give only the listing from the
    // start, with p still in it.
    const std::vector<HidInterfaceInfo> found = replay.ListInterfaces();
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    finishing.join();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "q");
    EXPECT_EQ(replay.Verdict(), "");
}

}  // namespace
}  // namespace tolv::recording
