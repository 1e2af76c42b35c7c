// The station: devices plugged in and pulled out over time on several ports,
// each insertion ending in exactly one ledger record, and the ledger's chain
// showing whatever was done to it afterwards.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "hostile_serials.h"
#include "session/ledger.h"

namespace tolv::cli {
namespace {

namespace fs = std::filesystem;
using test::DeviceWatch;
using test::Key;
using test::RunTool;
using test::TestConsole;
using test::ToolRun;

// Release 0x0203 reads as "2.03" in the ledger and in the status lines. A successful update takes
// this device to 2.05, so "before" and "after" in the tests below rest on this string.
const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each line must be a whole JSON document, since parse throws on a torn one. The tests therefore
// read the ledger after the station has returned, when no record is half written.
std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    for (const std::string& line : test::Lines(ReadFile(path))) records.push_back(nlohmann::json::parse(line));
    return records;
}

// Runs a station until its ledger holds `records` lines and nothing more
// came for `quiet`, then sends `stop`; gives up (and stops it) after a minute.
ToolRun RunStationUntil(std::vector<std::string> args, const std::string& ledger, std::size_t records,
                        TestConsole& console, DeviceWatch* watch = nullptr, Key stop = Key::Term,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
    // Set once RunTool has returned. Both waiting loops below watch it, so a station that ends
    // early does not hold the test for the rest of the minute.
    std::atomic<bool> done{false};
    // RunTool blocks the calling thread until the station ends, so the ledger has to be watched
    // and the stop sent from a second thread.
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < deadline &&
               test::Lines(ReadFile(ledger)).size() < records) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The ledger is not read again during this wait; its length is fixed. It gives a wrongly
        // written extra record time to land, so that a caller comparing the exact count sees it.
        const auto until = std::chrono::steady_clock::now() + quiet;
        while (!done.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Sent on every path: after the records came, after the deadline, and also when the
        // station has already ended by itself.
        test::Send(console, stop);
    });
    // The command and its fixed options go in front, so a caller passes only what differs. The
    // name bench-7 is what the tests expect in each record's station field.
    args.insert(args.begin(), {"station", "--ledger", ledger, "--name", "bench-7"});
    // Without a watch there is nothing to count blocks or finishes, and the environment gets an
    // empty decoration.
    CliEnvironment environment{&console, watch != nullptr ? watch->Decoration() : nullptr};
    ToolRun run = RunTool(args, environment);
    // The order matters: done first, then join, or the join could last until the deadline. The
    // join cannot be left out, because the thread refers to this function's locals and to the
    // caller's console.
    done = true;
    stopper.join();
    return run;
}

// What one ledger record must hold. A null before or after is left unchecked, whereas an empty
// error is a demand: the record's error must then be null.
struct Expected {
    std::string who;  // serial, or location for a device without one
    const char* result;
    const char* before;
    const char* after;
    const char* error;  // a part of it; "" for none
};

// Twelve devices go through one station run, and their records may interleave in any order. The
// test therefore groups records by device and compares the order only within each device.
TEST(Station, EveryInsertionEndsInOneRecord) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.jsonl");
    // AGAIN and RETRY are inserted twice through repeat=2, and the other ten devices once, which
    // gives the 14 records waited for. GONE fails because reboot=3000 outlasts the 2 s of
    // --reboot-timeout, while AGAIN and the other updated devices are back in time.
    const std::string scenario =
        kKind2 + ",port=0,serial=READY;" +                                     // updated
        "pid=0x1001,class=none,rel=0x0205,port=1,serial=CURRENT,at=200;" +     // already up to date
        "pid=0x1001,class=none,rel=0x0202,port=2,serial=OLDHW,at=400;" +       // not supported
        kKind2 + ",port=3,serial=FAILS,fail=5:5;" +                            // a failure status at block 5
        kKind2 + ",port=4,serial=PULLED,at=300,leave=900;" +                   // pulled out mid-download
        kKind2 + ",port=5,serial=GONE,reboot=3000,leave=4000;" +               // never comes back
        kKind2 + ",port=6,serial=AGAIN,leave=4500,repeat=2:5000;" +            // re-plugged after its update
        kKind2 + ",port=7,serial=RETRY,setfail=5,leave=4500,repeat=2:5000;" +  // re-plugged after a failure
        kKind2 + ",port=8;" + kKind2 + ",port=9;" +                            // twins without a serial
        kKind2 + ",port=10,serial=TWIN;" + kKind2 + ",port=11,serial=TWIN";    // one serial on two ports
    TestConsole console;
    DeviceWatch watch;
    // One watch record for each of the twelve devices in the scenario, in port order; the finishes
    // below are compared by that index.
    watch.interfaces = 12;
    const ToolRun run = RunStationUntil({"--simulate", scenario, "--reboot-timeout", "2"}, ledger, 14, console, &watch);
    EXPECT_EQ(run.code, kExitOk) << run.err;

    // Rows with the same name are matched to that device's records in turn, so the two AGAIN rows
    // and the two RETRY rows must stay in this order. Rows of different devices may be moved
    // freely.
    const std::vector<Expected> expected = {
        {"READY", "updated", "2.03", "2.05", ""},
        {"CURRENT", "up_to_date", "2.05", "2.05", ""},
        {"OLDHW", "not_supported", "2.02", "2.02", ""},
        {"FAILS", "failed", "2.03", nullptr, "Device reports 5 error"},
        {"PULLED", "failed", "2.03", nullptr, "went away during the download"},
        {"GONE", "failed", "2.03", nullptr, "did not come back within 2 s"},
        {"AGAIN", "updated", "2.03", "2.05", ""},
        {"AGAIN", "up_to_date", "2.05", "2.05", ""},
        {"RETRY", "failed", "2.03", nullptr, "Device reports"},
        {"RETRY", "updated", "2.03", "2.05", ""},
        {"port:8", "updated", "2.03", "2.05", ""},
        {"port:9", "updated", "2.03", "2.05", ""},
        // Each of the pair is an insertion at its own port; neither is sent anything.
        {"TWIN", "ambiguous", nullptr, nullptr, "more than one device answers to 'TWIN'"},
        {"TWIN", "ambiguous", nullptr, nullptr, "more than one device answers to 'TWIN'"},
    };
    const std::vector<nlohmann::json> records = Records(ledger);
    // Fatal, because a missing or extra record would make the comparisons below fail in ways that
    // hide the cause.
    ASSERT_EQ(records.size(), expected.size()) << ReadFile(ledger) << run.err;
    // Each device's records in the order they were written.
    std::map<std::string, std::vector<nlohmann::json>> byDevice;
    // Sequence numbers follow the lines of the file across all ports, starting at 1, so the record
    // at index 0 has seq 1.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const nlohmann::json& r = records[i];
        EXPECT_EQ(r["seq"], i + 1);
        EXPECT_EQ(r["station"], "bench-7");
        // The key is built the way Expected::who is written. A device without a serial has null
        // there, not an empty string, and is then known by its location, such as port:8.
        byDevice[r["serial"].is_string() ? r["serial"].get<std::string>() : r["location"].get<std::string>()].push_back(
            r);
    }
    // How many records of each device have been matched so far. For AGAIN the first row takes
    // index 0, the updated one, and the second row takes index 1, the up_to_date one.
    std::map<std::string, std::size_t> taken;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.who + " " + e.result);
        // A device with no records gets an empty list here, and the bounds check below then fails
        // at index 0 instead of reading past the end.
        const auto& list = byDevice[e.who];
        const std::size_t n = taken[e.who]++;
        ASSERT_LT(n, list.size());
        const nlohmann::json& r = list[n];
        EXPECT_EQ(r["result"], e.result);
        if (e.before != nullptr) {
            EXPECT_EQ(r["version_before"], e.before);
        }
        if (e.after != nullptr) {
            EXPECT_EQ(r["version_after"], e.after);
        }
        // No error is recorded as null. An empty string in the record would fail the else branch.
        if (*e.error != '\0') {
            ASSERT_TRUE(r["error"].is_string()) << r.dump();
            EXPECT_NE(r["error"].get<std::string>().find(e.error), std::string::npos) << r.dump();
        } else {
            EXPECT_TRUE(r["error"].is_null()) << r.dump();
        }
        // The image is named wherever one was sent: every failure here came
        // during or after a download.
        const bool sent = e.result == std::string("updated") || e.result == std::string("failed");
        EXPECT_EQ(r["image_id"].is_null(), !sent) << r.dump();
    }
    // No device was sent its update twice in one insertion.
    const std::vector<int> finishes = {1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0};
    ASSERT_EQ(watch.records.size(), finishes.size());
    for (std::size_t i = 0; i < finishes.size(); ++i) EXPECT_EQ(watch.records[i].finishes, finishes[i]) << "port " << i;

    // Run once the station has closed the ledger. It checks the chain itself, which the field
    // comparisons above do not touch.
    const ToolRun verify = RunTool({"ledger", "verify", ledger});
    EXPECT_EQ(verify.code, kExitOk) << verify.out;
    EXPECT_NE(verify.out.find("intact, 14 records"), std::string::npos) << verify.out;
    // Both TWIN records look alike except for their location. Collecting the locations in a set
    // tells one record for each port from two records for the same port.
    std::set<std::string> twinPorts;
    for (const nlohmann::json& r : byDevice["TWIN"]) twinPorts.insert(r["location"].get<std::string>());
    EXPECT_EQ(twinPorts, (std::set<std::string>{"port:10", "port:11"}));
}

// Presses keys when the device has received the given numbers of blocks.
DeviceWatch KeysAtBlocks(TestConsole& console, std::vector<std::pair<int, Key>> keys) {
    DeviceWatch watch;
    // Keys are taken strictly from the front, so their block numbers must rise; an entry whose
    // number is never met would hold back those after it. Advancing sent with each key keeps a
    // further Set at the same count from pressing it again. The console is held by reference and
    // must outlive the watch.
    watch.onSet = [&console, keys, sent = std::size_t{0}](const sim::SimulatedPlatform& sim) mutable {
        if (sent < keys.size() && sim.Record(0).writeBlocks == keys[sent].first)
            test::Send(console, keys[sent++].second);
    };
    return watch;
}

// A single request of any kind lets the running download finish and be recorded as updated. Of the
// repeated requests tried here, two SIGTERMs change nothing, while two presses of Ctrl-C break the
// download off and are recorded as interrupted.
TEST(Station, AStopDuringADownloadLetsItFinishAndRecordsIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, Key>> keys;
        int code;
        const char* result;
        int finishes;
    } const cases[] = {
        {"SIGTERM", {{40, Key::Term}}, kExitOk, "updated", 1},
        {"Ctrl-C", {{40, Key::CtrlC}}, kExitOk, "updated", 1},
        {"hang-up", {{40, Key::HangUp}}, kExitOk, "updated", 1},
        {"SIGTERM twice", {{40, Key::Term}, {60, Key::Term}}, kExitOk, "updated", 1},
        {"Ctrl-C twice", {{40, Key::CtrlC}, {60, Key::CtrlC}}, kExitInterrupted, "interrupted", 0},
    };
    // Each case gets its own folder, console and watch, so that neither an earlier press nor an
    // earlier record counts toward the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string ledger = dir.File("ledger.jsonl");
        TestConsole console;
        DeviceWatch watch = KeysAtBlocks(console, c.keys);
        CliEnvironment environment{&console, watch.Decoration()};
        // Stops by itself once the download it let run has ended.
        const ToolRun run = RunTool(
            {"station", "--ledger", ledger, "--json", "--simulate", kKind2 + ",serial=S1;" + kKind2 + ",at=60000"},
            environment);
        // The exit code separates the two outcomes: a stop that let the download finish is a
        // success, and only the forced one reports an interruption.
        EXPECT_EQ(run.code, c.code) << run.err;
        const std::vector<nlohmann::json> records = Records(ledger);
        ASSERT_EQ(records.size(), 1u) << run.err;
        EXPECT_EQ(records[0]["result"], c.result);
        ASSERT_EQ(watch.records.size(), 1u);
        // Zero for the forced stop: the device was never told to finish, so it did not restart
        // into an incomplete image.
        EXPECT_EQ(watch.records[0].finishes, c.finishes);
        const auto lines = test::Lines(run.out);
        ASSERT_FALSE(lines.empty());
        // The summary is the last line whichever way the station ended, so a script can rely on it
        // even after a forced stop.
        const auto summary = nlohmann::json::parse(lines.back());
        EXPECT_EQ(summary["event"], "summary");
        EXPECT_EQ(summary["exit_code"], c.code);
        // The scenario names two devices, but the second is not due until at=60000. A count of one
        // shows that the station did not stay on to wait for it after the stop.
        EXPECT_EQ(summary["insertions"], 1);
        EXPECT_EQ(summary["ledger_records"], 1);
        if (c.code == kExitInterrupted) {
            // The ledger has to keep the state the device was left in, since whoever reads it
            // later has not seen the messages on the screen.
            EXPECT_NE(records[0]["error"].get<std::string>().find("partial image"), std::string::npos);
        }
    }
}

// With no download to protect, a single Ctrl-C is enough, and for a station this is a normal end
// with exit code kExitOk. The device is not due until at=60000, so a station that ignored the
// press would be seen to run on.
TEST(Station, AStopWithNothingRunningEndsAtOnce) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.jsonl");
    TestConsole console;
    DeviceWatch watch;
    watch.onList = [&console](int listings) {
        // Waiting for the third search puts the press in the middle of a station already at work.
        // The test for equality sends it once, however many searches follow.
        if (listings == 3) console.Press();
    };
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"station", "--ledger", ledger, "--simulate", "at=60000"}, environment);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_NE(run.out.find("stopped: 0 insertions"), std::string::npos) << run.out;
    // No insertion, no record: starting and stopping write nothing of their own to the ledger.
    EXPECT_EQ(ReadFile(ledger), "");
}

// --central as the station windows take it, in the command line's words; a
// station refused starts nothing and writes no ledger.
TEST(Station, ACentralDatabaseThatCannotBeUsedIsRefusedBeforeAnythingStarts) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.jsonl");
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"--central", "host=db"}, "the central database needs a ledger: its records are what is sent (give --ledger)"},
        {{"--ledger", ledger, "--central", ""}, "--central needs a connection string"},
        {{"--ledger", ledger, "--central", "postgresql://station:secret@db/line"},
         "--central must not hold a password (it would show in the process list): put it in ~/.pgpass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        // The scenario is a valid one, so a refusal can only come from the options each case adds.
        std::vector<std::string> arguments = {"station", "--simulate", "at=10"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.code, kExitUsage);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // Opening a ledger creates its file, so its absence shows that --central was checked
        // before the ledger was opened. In the first case no ledger is named, and the check holds
        // trivially.
        EXPECT_FALSE(std::filesystem::exists(ledger));
    }
}

// A scenario mistyped is found before any file is made: neither a ledger nor
// a recording of a run that never started is left behind.
TEST(CommandLine, ABadScenarioLeavesNoFileBehind) {
    // The folder is shared by all the commands. Since none may leave a file, one left by an
    // earlier command also fails the checks of those after it.
    TempDir dir;
    const std::string ledger = dir.File("ledger.jsonl");
    const std::string tape = dir.File("calls.jsonl");
    const std::vector<std::vector<std::string>> commands = {
        {"station", "--ledger", ledger, "--record", tape},
        {"station", "--ledger", ledger},
        {"update", "--record", tape},
        {"update", "--all", "--record", tape},
        {"status", "--record", tape},
        {"list", "--record", tape},
    };
    // Taken by value, because the scenario is appended to each command before it is run.
    for (std::vector<std::string> arguments : commands) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        // The first device is well formed and the second is not, so the message must say "device
        // 2": devices are counted from 1, and a good one before the mistake does not hide it.
        arguments.insert(arguments.end(), {"--simulate", "class=3;bogus"});
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.code, kExitUsage);
        EXPECT_NE(run.err.find("bad scenario: device 2: 'bogus' wants KEY=VALUE"), std::string::npos) << run.err;
        // Both paths are checked for every command, also for those that name only one of them or,
        // like list, take no ledger.
        EXPECT_FALSE(std::filesystem::exists(ledger));
        EXPECT_FALSE(std::filesystem::exists(tape));
    }
}

// Three devices get ports 0 to 2 from their order in the scenario, and --port names 2 and 0. B at
// port:1 must get neither a record nor a block, and the operator must be told why.
TEST(Station, OnlyTheGivenPortsAreServed) {
    TempDir dir;
    const std::string ledger = dir.File("ledger.jsonl");
    TestConsole console;
    DeviceWatch watch;
    watch.interfaces = 3;
    const ToolRun run = RunStationUntil({"--port", "port:2", "--port", "port:0", "--simulate",
                                         kKind2 + ",serial=A;" + kKind2 + ",serial=B;" + kKind2 + ",serial=C"},
                                        ledger, 2, console, &watch);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    const std::vector<nlohmann::json> records = Records(ledger);
    // Had B been served as well, its record would have come during the quiet time after the second
    // one and made this three.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(watch.records[1].writeBlocks, 0);
    // Named once, however many searches saw it.
    std::size_t said = 0;
    // Counts every occurrence by searching on from one character past the last. The later searches
    // use a shorter text than the first, so a repeat with slightly different wording at its end is
    // counted too.
    for (std::size_t at = run.err.find("B at port:1 is not at a --port location"); at != std::string::npos;
         at = run.err.find("B at port:1 is not at a --port", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << run.err;
}

// Serials chosen to harm where they are shown: every line the station says,
// its events, its records and the ledger's CSV name each device by the
// same escaped form.
TEST(Station, ADevicesSerialIsShownEscapedInEveryLineAndRecord) {
    const auto& serials = tolv::test::HostileSerials();
    std::string scenario;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        // The device is given the raw serial, and the checks below look for the shown form. The
        // index serves as the port, and release 0x0144 is already current, so each device gets its
        // record without a download.
        scenario += (i ? ";" : "") + std::string("rel=0x0144,port=") + std::to_string(i) + ",serial=" + serials[i].raw;
    }
    for (const char* mode : {"", "--json", "--quiet"}) {
        SCOPED_TRACE(*mode ? mode : "plain");
        TempDir dir;
        const std::string ledger = dir.File("ledger.jsonl");
        TestConsole console;
        std::vector<std::string> args = {"--simulate", scenario};
        // The plain mode must add nothing: an empty string would reach the tool as an argument of
        // its own.
        if (*mode) args.push_back(mode);
        // A short quiet time is enough here, as no device is updated and the records come quickly.
        // No watch is passed because nothing sent to the devices is examined.
        const ToolRun run =
            RunStationUntil(args, ledger, serials.size(), console, nullptr, Key::Term, std::chrono::milliseconds(200));
        EXPECT_EQ(run.code, kExitOk) << run.err;
        EXPECT_TRUE(tolv::test::ShownSafely(run.out));
        EXPECT_TRUE(tolv::test::ShownSafely(run.err));
        const std::vector<nlohmann::json> records = Records(ledger);
        ASSERT_EQ(records.size(), serials.size());
        // Keyed by location, the one name of a device that the hostile serial cannot influence. A
        // null serial would throw in this conversion and fail the test.
        std::map<std::string, std::string> recorded;
        for (const nlohmann::json& record : records) recorded[record["location"]] = record["serial"];
        for (std::size_t i = 0; i < serials.size(); ++i) {
            SCOPED_TRACE(serials[i].name);
            const std::string port = "port:" + std::to_string(i);
            // Parsing has already undone JSON's own escaping, so this compares the stored value
            // itself. A raw serial that was merely quoted correctly as JSON would not match.
            EXPECT_EQ(recorded[port], serials[i].shown);
            // Plain and --quiet output both carry the closing line of each insertion. With --json
            // the same facts come as events, which are checked further down.
            if (*mode == '\0' || std::string(mode) == "--quiet") {
                EXPECT_NE(run.out.find(port + ": " + serials[i].shown + ": already up to date"), std::string::npos)
                    << run.out;
            }
        }
        if (std::string(mode) == "--json") {
            std::set<std::string> arrived;
            for (const std::string& line : test::Lines(run.out)) {
                const nlohmann::json event = nlohmann::json::parse(line);
                if (event["event"] == "arrived") arrived.insert(event["serial"].get<std::string>());
            }
            std::set<std::string> shown;
            for (const auto& serial : serials) shown.insert(serial.shown);
            // Comparing whole sets catches a device that was never announced as well as one
            // announced under a form that is not expected.
            EXPECT_EQ(arrived, shown);
        }
        const ToolRun csv = RunTool({"ledger", "csv", ledger});
        EXPECT_EQ(csv.code, kExitOk);
        EXPECT_TRUE(tolv::test::ShownSafely(csv.out));
        for (const auto& serial : serials) {
            // This finds only a field written bare between commas. A shown form that the CSV would
            // quote, or mark with an apostrophe as it does for a leading equals sign, would not be
            // found here; keep that in mind when adding serials to the list.
            EXPECT_NE(csv.out.find("," + serial.shown + ","), std::string::npos) << serial.name << "\n" << csv.out;
        }
    }
}

// From a plain recording: the first device at port:1 (product 0x1001) was
// sent its image, commit and finish; the second one there nothing of them.
// What the second was asked is returned.
test::SentByRecording ExpectOnlyTheFirstWasSentItsImage(const std::string& recording, const std::string& firstSerial,
                                                        const std::string& secondSerial, int secondProduct) {
    // The recording must have been made with --record-plain. Both devices sat at port:1, so serial
    // and product tell their calls apart, and when neither has a serial the product alone does.
    const auto sent = test::ReadPlainRecording(recording);
    const test::SentByRecording toFirst = test::SentTo(sent, "port:1", firstSerial, 0x1001);
    EXPECT_GT(toFirst.blocks, 0);
    EXPECT_EQ(toFirst.commits, 1);
    EXPECT_EQ(toFirst.finishes, 1);
    const test::SentByRecording toSecond = test::SentTo(sent, "port:1", secondSerial, secondProduct);
    // One sum for three counts: none can be negative, so zero means that each of them is zero.
    EXPECT_EQ(toSecond.blocks + toSecond.commits + toSecond.finishes, 0);
    return toSecond;
}

// Pulled out while it restarts, and another device plugged into its port:
// each record, each line of plain output, of --quiet and each --json result
// is about the device it names, and the recording shows the first one alone
// was sent its image, commit and finish.
struct AnotherAtItsPort {
    // One scenario, shared by the station test and the single update test below, with what each
    // must say about the first device and the second.
    const char* name;
    std::string scenario;
    const char* firstSerial;   // "" for none
    const char* secondSerial;  // "" for none
    int secondProduct;
    // Must be the beginning of the error and not just a part of it, since several checks compare
    // it with the start of what follows "failed: " or "error: ".
    const char* firstError;
    const char* secondResult;  // its record's result
    const char* secondLine;    // its --quiet line, after "port:1: LABEL: "
    // A single update, following the first one's identity, finds the second
    // and asks it what it is (it answers to the port, not to a serial).
    bool secondFoundByUpdate;
};

// The first device leaves at 3500 and the other arrives at 3700, while reboot=4000 keeps the first
// away longer than the 3 s both tests allow. With a serial the wait looks for FIRST, ignores
// SECOND and runs out. Without one only the port identifies the device, so the newcomer is found
// and then rejected for its product.
const AnotherAtItsPort kAnotherAtItsPort[] = {
    {"another serial",
     kKind2 + ",port=1,serial=FIRST,reboot=4000,leave=3500;pid=0x1023,rel=0x0144,port=1,serial=SECOND,at=3700", "FIRST",
     "SECOND", 0x1023, "the device did not come back within 3 s after the update", "up_to_date", "already up to date",
     false},
    {"another kind", kKind2 + ",port=1,reboot=4000,leave=3500;pid=0x1023,rel=0x0144,port=1,at=3700", "", "", 0x1023,
     "another device came back after the update: at port:1 is now a kind-3 device (product 0x1023), not the kind-2 "
     "device (product 0x1001) that was sent the firmware",
     "up_to_date", "already up to date", true},
};

// The risk is that the second device's version or status is credited to the first. Each output
// mode is checked for that, together with the ledger and the recording of what was really sent.
TEST(Station, ADevicePulledOutWhileItRestartsAndAnotherAtItsPortAreEachTheirOwn) {
    for (const AnotherAtItsPort& c : kAnotherAtItsPort) {
        for (const std::string mode : {"", "--quiet", "--json"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            TempDir dir;
            const std::string ledger = dir.File("ledger.jsonl");
            const std::string recording = dir.File("station.jsonl");
            TestConsole console;
            std::vector<std::string> args = {"--simulate", c.scenario, "--reboot-timeout", "3",
                                             "--record",   recording,  "--record-plain"};
            if (!mode.empty()) args.push_back(mode);
            const ToolRun run =
                RunStationUntil(args, ledger, 2, console, nullptr, Key::Term, std::chrono::milliseconds(300));
            EXPECT_EQ(run.code, kExitOk) << run.err;
            // The label in printed lines is the serial or, without one, the location. In the
            // second case both devices are thus called port:1, and only the order and content of
            // the lines separate them.
            const std::string first = *c.firstSerial ? c.firstSerial : "port:1";
            const std::string second = *c.secondSerial ? c.secondSerial : "port:1";

            const std::vector<nlohmann::json> records = Records(ledger);
            ASSERT_EQ(records.size(), 2u) << ReadFile(ledger);
            for (const nlohmann::json& r : records) EXPECT_EQ(r["location"], "port:1");
            // A default-constructed json is null, which is how a missing serial is recorded; an
            // empty string would not equal it.
            EXPECT_EQ(records[0]["serial"], *c.firstSerial ? nlohmann::json(c.firstSerial) : nlohmann::json());
            EXPECT_EQ(records[0]["result"], "failed");
            EXPECT_EQ(records[0]["kind"], 2);
            EXPECT_NE(records[0]["error"].get<std::string>().find(c.firstError), std::string::npos) << records[0];
            // The image had been sent before the device was pulled out, so the failed record names
            // it. The second record must not, as that device got nothing.
            EXPECT_FALSE(records[0]["image_id"].is_null());
            EXPECT_EQ(records[1]["serial"], *c.secondSerial ? nlohmann::json(c.secondSerial) : nlohmann::json());
            EXPECT_EQ(records[1]["result"], c.secondResult);
            // The kind comes from the device itself: 2 for product 0x1001 and 3 for 0x1023. A
            // record mixing up the two devices would show here even when neither has a serial.
            EXPECT_EQ(records[1]["kind"], 3);
            EXPECT_TRUE(records[1]["image_id"].is_null());

            if (mode.empty()) {
                // The first insertion's lines, up to its end, are its own:
                // the other device's status comes after its own arrival.
                const auto lines = test::Lines(run.out);
                const std::string firstEnd = "port:1: " + first + ": failed: " + c.firstError;
                const std::string secondArrived = "port:1: " + second + ": arrived";
                // rfind with position 0 is a test for "starts with". The printed error may go on
                // after the expected beginning.
                const auto end = std::find_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.rfind(firstEnd, 0) == 0; });
                // Fatal, because the ranges built from this iterator below would otherwise cover
                // the whole output and blame the wrong lines.
                ASSERT_NE(end, lines.end()) << run.out;
                const std::vector<std::string> own(lines.begin(), end);
                EXPECT_EQ(std::find(own.begin(), own.end(), "port:1: FW up to date"), own.end()) << run.out;
                EXPECT_EQ(std::find(own.begin(), own.end(), "port:1: Device Connected - FW Version:  1.44"), own.end())
                    << run.out;
                // The last status before the failure is of an empty port: the first device was
                // seen to go, and nothing was shown as having taken its place.
                EXPECT_EQ(own.back(), "port:1: Waiting...") << run.out;
                // Searched from the first one's failure onward, so an arrival announced before
                // that line does not count.
                const auto arrived = std::find(end, lines.end(), secondArrived);
                ASSERT_NE(arrived, lines.end()) << run.out;
                EXPECT_NE(std::find(arrived, lines.end(), "port:1: FW up to date"), lines.end()) << run.out;
            } else if (mode == "--quiet") {
                const auto lines = test::Lines(run.out);
                ASSERT_GE(lines.size(), 2u) << run.out;
                // The failure comes first and the newcomer's line second, the same order as in the
                // ledger.
                EXPECT_EQ(lines[0].rfind("port:1: " + first + ": failed: " + c.firstError, 0), 0u) << lines[0];
                EXPECT_EQ(lines[1].rfind("port:1: " + second + ": " + c.secondLine, 0), 0u) << lines[1];
            } else {
                std::vector<nlohmann::json> results;
                for (const std::string& line : test::Lines(run.out)) {
                    const nlohmann::json event = nlohmann::json::parse(line);
                    if (event["event"] == "result") results.push_back(event);
                }
                // Exactly two: a return credited to the first device would show as a third result
                // or as a wrong one.
                ASSERT_EQ(results.size(), 2u) << run.out;
                EXPECT_EQ(results[0]["device"], first);
                EXPECT_EQ(results[0]["result"], "failed");
                EXPECT_NE(results[0]["error"].get<std::string>().find(c.firstError), std::string::npos);
                EXPECT_EQ(results[1]["device"], second);
                EXPECT_EQ(results[1]["result"], c.secondResult);
                EXPECT_TRUE(results[1]["error"].is_null());
            }

            // Repeated for every mode, as the way results are printed must not change what is sent
            // to the devices.
            ExpectOnlyTheFirstWasSentItsImage(recording, c.firstSerial, c.secondSerial, c.secondProduct);
        }
    }
}

// The same for one device's update: it fails with what became of it, and
// no line it prints, as it goes or at its end, is of the device found in its
// place, though that one was found and asked what it is; its own return is
// printed as ever.
TEST(UpdateOne, AnotherDeviceBackAtItsPortIsAFailureNotUpToDate) {
    // The plain output of an update whose device never returned, without its progress lines. The
    // check at the end of the test extends the same list with the two lines of a proper return.
    const std::vector<std::string> goneLines = {"Device Connected - FW Version:  2.03", "FW ready to update",
                                                "Downloading...", "Device Not Found", "Waiting..."};
    for (const AnotherAtItsPort& c : kAnotherAtItsPort) {
        for (const std::string mode : {"", "--quiet", "--json"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            TempDir dir;
            const std::string recording = dir.File("update.jsonl");
            std::vector<std::string> args = {"update", "--simulate", c.scenario, "--reboot-timeout",
                                             "3",      "--record",   recording,  "--record-plain"};
            if (!mode.empty()) args.push_back(mode);
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.code, kExitFailed) << run.out << run.err;
            EXPECT_NE(run.err.find(std::string("error: ") + c.firstError), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find("FW up to date"), std::string::npos) << run.out;
            // 1.44 is the release of the second device (0x0144), so its appearance anywhere in the
            // output would mean that the newcomer's status was printed.
            EXPECT_EQ(run.out.find("1.44"), std::string::npos) << run.out;
            if (mode.empty()) {
                std::vector<std::string> lines;
                for (const std::string& line : test::Lines(run.out)) {
                    // Progress lines are left out so that the comparison does not depend on how
                    // many of them are printed.
                    if (line.rfind("Progress: ", 0) != 0) lines.push_back(line);
                }
                EXPECT_EQ(lines, goneLines) << run.out;
                // The error, once, and nothing else.
                EXPECT_EQ(run.err.rfind(std::string("error: ") + c.firstError, 0), 0u) << run.err;
                EXPECT_EQ(test::Lines(run.err).size(), 1u) << run.err;
            } else if (mode == "--quiet") {
                // Only the final status remains in this mode; the reason for the failure still
                // goes to stderr, as checked above.
                EXPECT_EQ(run.out, "Device Not Found\nWaiting...\n");
            } else {
                const nlohmann::json result = nlohmann::json::parse(test::Lines(run.out).back());
                EXPECT_EQ(result["event"], "result");
                EXPECT_EQ(result["device_line"], "Device Not Found");
                EXPECT_EQ(result["state_line"], "Waiting...");
                EXPECT_NE(result["error"].get<std::string>().find(c.firstError), std::string::npos);
                for (const std::string& line : test::Lines(run.out)) {
                    // Neither device may be announced as back: the first did not return, and the
                    // second is not the one that was updated.
                    EXPECT_NE(nlohmann::json::parse(line)["event"], "back") << line;
                }
            }
            const test::SentByRecording toSecond =
                ExpectOnlyTheFirstWasSentItsImage(recording, c.firstSerial, c.secondSerial, c.secondProduct);
            // Guards the test itself. Without a serial the newcomer must have been asked
            // something, or the missing 1.44 would prove little; with one it must not have been
            // asked at all.
            EXPECT_EQ(toSecond.answers > 0, c.secondFoundByUpdate) << toSecond.answers;
        }
    }
    // Back as itself at its port, it is printed as it comes back.
    const ToolRun back = RunTool({"update", "--simulate", kKind2 + ",port=1,reboot=300"});
    EXPECT_EQ(back.code, kExitOk) << back.err;
    std::vector<std::string> lines;
    for (const std::string& line : test::Lines(back.out)) {
        if (line.rfind("Progress: ", 0) != 0) lines.push_back(line);
    }
    std::vector<std::string> expected = goneLines;
    expected.insert(expected.end(), {"Device Connected - FW Version:  2.05", "FW up to date"});
    EXPECT_EQ(lines, expected) << back.out;
}

// A ledger of four records made by the ledger itself.
std::vector<std::string> MadeLedger(const std::string& path) {
    // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value;
    // the loop condition keeps a failed open from being dereferenced instead.
    Result<Ledger::Opened> opened = Ledger::Open(path);
    EXPECT_TRUE(opened) << opened.Err().text;
    for (int i = 0; i < 4 && opened; ++i) {
        const Status appended = opened->ledger->Append(test::SampleLedgerEntry(i));
        EXPECT_TRUE(appended) << appended.Err().text;
    }
    // Read while the ledger is still open, which counts on Append having put each record into the
    // file by the time it returns. The ledger is released when this function ends, so callers can
    // open the path again.
    return test::Lines(ReadFile(path));
}

// Puts lines back into the text of a file. For "a" and "b" the result ends in a newline after "b";
// with lastNewline false that final one is left off, which is how a write cut short looks.
std::string Joined(const std::vector<std::string>& lines, bool lastNewline = true) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() || lastNewline ? "\n" : "");
    return text;
}

// Each case changes a good ledger of four lines in one way and expects the line where the chain
// first fails, which is not necessarily the line that was touched.
TEST(Ledger, VerifyNamesTheFirstLineThatWasTamperedWith) {
    struct Case {
        const char* name;
        // Gets its own copy of the lines and returns the whole new text of the file.
        std::function<std::string(std::vector<std::string>)> tamper;
        int code;
        const char* said;
    } const cases[] = {
        {"intact", [](auto lines) { return Joined(lines); }, kExitOk, "intact, 4 records, 4 updated"},
        {"one byte changed",
         [](auto lines) {
             lines[1].replace(lines[1].find("SN-1"), 4, "SN-9");
             return Joined(lines);
         },
         kExitFailed, "line 2: it was changed"},
        {"a line removed",
         [](auto lines) {
             lines.erase(lines.begin() + 1);
             return Joined(lines);
         },
         kExitFailed, "line 2: its sequence number is 3 where 2 was expected"},
        {"two lines swapped",
         [](auto lines) {
             std::swap(lines[1], lines[2]);
             return Joined(lines);
         },
         kExitFailed, "line 2: its sequence number is 3"},
        {"a line rewritten with its own digest",
         [](auto lines) {
             // Whoever rewrites a line whole, digest and all, breaks the link
             // from the line after it.
             LedgerEntry forged;
             // An entry made from scratch, unlike the record it replaces, so the digest LineFor
             // computes for it differs from the old one.
             forged.started = forged.ended = std::chrono::system_clock::now();
             forged.station = "bench-7";
             forged.result = "updated";
             const std::string prev = nlohmann::json::parse(lines[2])["prev"];
             lines[2] = Ledger::LineFor(forged, 3, prev);
             return Joined(lines);
         },
         kExitFailed, "line 4: its prev does not match line 3"},
        {"the last line torn",
         [](auto lines) {
             // Half the record and no newline after it, as a write that was interrupted would
             // leave it; verify reports this differently from a line that was changed.
             lines[3].resize(lines[3].size() / 2);
             return Joined(lines, false);
         },
         kExitFailed, "line 4: the last line was cut short"},
        {"not a ledger", [](auto) { return std::string("hello\n"); }, kExitFailed, "line 1: it is not a ledger record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("ledger.jsonl");
        const std::vector<std::string> lines = MadeLedger(path);
        // Fatal, since the cases index up to lines[3].
        ASSERT_EQ(lines.size(), 4u);
        WriteFile(path, c.tamper(lines));
        const ToolRun run = RunTool({"ledger", "verify", path});
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    }
}

// What a station finds after a crash in the middle of a write. Opening repairs the end of the
// file, and a record appended afterwards must link to the last whole one.
TEST(Ledger, ATornLastLineIsCutOffAndTheChainGoesOn) {
    struct Case {
        const char* name;
        // Counted with the final newline, so 1 removes just that newline. The 200 must stay below
        // the length of the last record, or the third one would be damaged too and fewer than
        // three would be kept.
        std::size_t cut;  // bytes taken off the end
        bool tornSaid;
        std::size_t recordsKept;
    } const cases[] = {
        {"half a record", 200, true, 3},
        {"a whole record but its newline", 1, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("ledger.jsonl");
        MadeLedger(path);
        const std::string text = ReadFile(path);
        WriteFile(path, text.substr(0, text.size() - c.cut));
        Result<Ledger::Opened> opened = Ledger::Open(path);
        ASSERT_TRUE(opened) << opened.Err().text;
        // torn is filled only when part of a record was dropped. A record that lacks nothing but
        // its newline is kept, and nothing is reported.
        EXPECT_EQ(!opened->torn.empty(), c.tornSaid);
        EXPECT_EQ(opened->records, c.recordsKept);
        LedgerEntry entry;
        entry.started = entry.ended = std::chrono::system_clock::now();
        entry.result = "up_to_date";
        const Status appended = opened->ledger->Append(entry);
        ASSERT_TRUE(appended) << appended.Err().text;
        // Closes the ledger before the verify command reads the file.
        opened->ledger.reset();
        const ToolRun run = RunTool({"ledger", "verify", path});
        EXPECT_EQ(run.code, kExitOk) << run.out;
        EXPECT_NE(run.out.find("intact, " + std::to_string(c.recordsKept + 1) + " records"), std::string::npos)
            << run.out;
    }
}

// Each path is refused for its own reason, and the message gives it in words. The refusal must
// come before any device is looked for, or an update could run with nowhere to record it.
TEST(Ledger, APathThatCannotBeALedgerStopsTheStationBeforeItStarts) {
    TempDir dir;
    WriteFile(dir.File("notes.txt"), "shopping list\n");
    fs::create_directories(dir.File("folder"));
    // Kept open until the test ends, because it is this open ledger that makes the held.jsonl case
    // fail.
    const Result<Ledger::Opened> held = Ledger::Open(dir.File("held.jsonl"));
    ASSERT_TRUE(held);
    struct Case {
        std::string path;
        const char* why;
    } const cases[] = {
#ifdef _WIN32
        {dir.File("missing/ledger.jsonl"), nullptr},  // the system's own words
#else
        {dir.File("missing/ledger.jsonl"), "No such file or directory"},
#endif
        {dir.File("folder"), "it is a folder"},
        {dir.File("notes.txt"), "line 1: it is not a ledger record (no digest of its own at its end)"},
        {dir.File("held.jsonl"), "another station is writing to it"},
#ifndef _WIN32
        {"/dev/null", "it is not a regular file"},
        {dir.File("read-only.jsonl"), "Permission denied"},
#endif
    };
#ifndef _WIN32
    // Empty on purpose: with no contents to object to, the permission is the only reason left for
    // refusing it.
    WriteFile(dir.File("read-only.jsonl"), "");
    fs::permissions(dir.File("read-only.jsonl"), fs::perms::owner_read);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
#ifndef _WIN32
        // Permissions do not hold root back.
        if (c.path == dir.File("read-only.jsonl") && ::geteuid() == 0) continue;
#endif
        TestConsole console;
        DeviceWatch watch;
        CliEnvironment environment{&console, watch.Decoration()};
        const ToolRun run = RunTool({"station", "--ledger", c.path, "--simulate", kKind2}, environment);
        EXPECT_EQ(run.code, kExitFailed);
        const std::string said = "error: cannot keep the ledger " + c.path + ": ";
        if (c.why != nullptr) {
            // The whole of stderr is compared, so a second message or a different wording fails as
            // well.
            EXPECT_EQ(run.err, said + c.why + "\n");
        } else {
            EXPECT_EQ(run.err.rfind(said, 0), 0u) << run.err;
            // The one extra character is the closing newline, so this asks for at least some
            // reason after the colon.
            EXPECT_GT(run.err.size(), said.size() + 1) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(watch.records.empty()) << "the devices were searched";
    }
}

// The CSV is made to be opened in a spreadsheet, where a comma or quote would break the columns
// and a leading equals sign would be run as a formula.
TEST(Ledger, CsvQuotesWhatNeedsItAndDisarmsFormulas) {
    TempDir dir;
    const std::string path = dir.File("ledger.jsonl");
    {
        // The inner scope ends the ledger's life before the csv command reads the file.
        Result<Ledger::Opened> opened = Ledger::Open(path);
        ASSERT_TRUE(opened);
        LedgerEntry entry;
        entry.started = entry.ended = std::chrono::system_clock::now();
        entry.station = "line 3, bench \"B\"";
        entry.serial = "=HYPERLINK(\"x\")";
        entry.result = "failed";
        entry.error = "Programming failure, Device reports 5 error";
        const Status appended = opened->ledger->Append(entry);
        ASSERT_TRUE(appended) << appended.Err().text;
    }
    const ToolRun run = RunTool({"ledger", "csv", path});
    EXPECT_EQ(run.code, kExitOk);
    const auto lines = test::Lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    // Only the first three column names are fixed here, so columns may be added after them without
    // touching this test.
    EXPECT_EQ(lines[0].rfind("seq,time,station,", 0), 0u);
    // The comma forces quotes around the field and each quote inside is doubled, so the text
    // ending in "B" closes with three in a row.
    EXPECT_NE(lines[1].find(",\"line 3, bench \"\"B\"\"\","), std::string::npos) << lines[1];
    // The apostrophe goes inside the outer quotes, directly before the equals sign, so that it is
    // the first character of the cell.
    EXPECT_NE(lines[1].find(",\"'=HYPERLINK(\"\"x\"\")\","), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(",\"Programming failure, Device reports 5 error\","), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tolv::cli
