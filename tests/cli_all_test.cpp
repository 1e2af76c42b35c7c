// A shelf of devices updated at once with `update --all`: each device on its
// own, followed through its restart by its identity, and every result
// reported against the device it belongs to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_tool.h"

namespace tolv::cli {
namespace {

using nlohmann::json;
using test::DeviceWatch;
using test::Lines;
using test::RunTool;
using test::TestConsole;
using test::ToolRun;

// Drives the tool's command line against simulated devices and checks what a user or a script
// would get: exit codes, tables, progress lines, JSON events and messages on stderr. A scenario
// string describes the shelf, with semicolons between devices, and goes in through `--simulate`.
// Where a test must see inside, a DeviceWatch is put into the environment before the run; its
// hooks fire during the run, to press keys or sample the devices, and its records are read
// afterwards. JSON output is parsed line by line, so a stray line that is not JSON throws and
// fails the test.
std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : Lines(out)) events.push_back(json::parse(line));
    return events;
}

// Release 0x0203 is what the tool prints as 2.03, and an update takes this device to 2.05. It has
// no trailing separator, so a test can add fields with a comma, as in ",serial=A", or another
// device with a semicolon.
const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

// The reports are checked from both sides: first the events the tool wrote, matched by device name
// and not by order, then the simulated devices' own records. A tool that mixed up two devices
// could satisfy one side but not both.
TEST(UpdateAll, AShelfOfEightEachResultWithItsDevice) {
    // Two identical devices without serial numbers come first: they restart
    // together, the second is back first and takes the first's node, the
    // first comes back at the second's. The others stay away longer, and come
    // back one after the other, so every node is known beforehand.
    const std::string shelf = kKind2 + ",reboot=900;" + kKind2 + ",reboot=300;" + kKind2 +
                              ",serial=K2,reboot=1500;rel=0x0137,serial=K3;"
                              "pid=0x1002,class=none,rel=0x0203,serial=K18,reboot=1800;rel=0x0144,serial=NEW;"
                              "pid=0x1002,class=none,rel=0x0203,fail=3:5,serial=BAD;" +
                              kKind2 + ",reboot=3600000,serial=GONE";
    // Positions on the shelf matter below: records[5] is NEW, records[6] is BAD and records[7] is
    // GONE. A device without a serial number goes by its port, such as port:0, the others by their
    // serial. Inserting a device shifts these indexes and the sim:N nodes expected.
    DeviceWatch watch;
    // Must agree with the number of devices in the scenario; the test later requires exactly eight
    // records.
    watch.interfaces = 8;
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    const ToolRun run =
        RunTool({"update", "--all", "--json", "--reboot-timeout", "4", "--simulate", shelf}, environment);
    // Five devices are updated, but two failures among the eight decide the exit code of the whole
    // run.
    EXPECT_EQ(run.code, kExitFailed) << run.err;

    struct Expected {
        const char* result;
        // Null asks for a JSON null in `version_after`: GONE never returns, so no version can be
        // read from it. BAD still has 2.03, the version it started with.
        const char* after;
        const char* backAt;  // the node it came back at; null: it did not
        const char* error;   // part of the error; null: none
    };
    const std::map<std::string, Expected> expected = {
        {"port:0", {"updated", "2.05", "sim:1", nullptr}},
        {"port:1", {"updated", "2.05", "sim:0", nullptr}},
        {"K2", {"updated", "2.05", "sim:2", nullptr}},
        {"K3", {"updated", "1.44", "sim:3", nullptr}},
        {"K18", {"updated", "2.05", "sim:4", nullptr}},
        {"NEW", {"up_to_date", "1.44", nullptr, nullptr}},
        {"BAD", {"failed", "2.03", nullptr, "Programming failure, Device reports 5 error"}},
        {"GONE", {"failed", nullptr, nullptr, "the device did not come back within 4 s after the update"}},
    };
    const auto events = Events(run.out);
    ASSERT_FALSE(events.empty());
    std::map<std::string, json> results;
    std::map<std::string, std::string> backAt;
    // Stops one short of the end, because the last event is the summary, which belongs to no
    // single device and is checked on its own below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const json& e = events[i];
        // Fatal, because the next line reads the key from a const json, where operator[] does not
        // check that the key exists.
        ASSERT_TRUE(e.contains("device")) << e.dump();
        const std::string device = e["device"];
        ASSERT_EQ(expected.count(device), 1u) << e.dump();
        // The count is checked before the assignment, since a second result would silently replace
        // the first in the map.
        if (e["event"] == "result") {
            EXPECT_EQ(results.count(device), 0u) << "a second result for " << device;
            results[device] = e;
        }
        if (e["event"] == "back") backAt[device] = e["path"];
    }
    // Goes through the expected devices, not the reported ones, so that a device without any
    // result fails too. The ASSERT comes before `results[device]`, which would otherwise insert an
    // empty entry for the missing device.
    for (const auto& [device, want] : expected) {
        SCOPED_TRACE(device);
        ASSERT_EQ(results.count(device), 1u);
        const json& result = results[device];
        EXPECT_EQ(result["result"], want.result);
        if (want.after != nullptr) {
            EXPECT_EQ(result["version_after"], want.after);
        } else {
            EXPECT_TRUE(result["version_after"].is_null());
        }
        // A missing "back" event and a null `backAt` both become the empty string, so one
        // comparison covers both directions: port:0 must be back at sim:1, and NEW, which had no
        // reason to restart, must have no such event.
        EXPECT_EQ(backAt.count(device) ? backAt[device] : std::string(), want.backAt ? want.backAt : "");
        if (want.error != nullptr) {
            EXPECT_NE(result["error"].get<std::string>().find(want.error), std::string::npos) << result["error"];
        } else {
            // The streamed value is evaluated only when the check fails, that is, when the key is
            // there, so a result without "error" is never asked for it.
            EXPECT_FALSE(result.contains("error")) << result["error"];
        }
    }
    const json& summary = events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["exit_code"], kExitFailed);
    EXPECT_EQ(summary["devices"], 8);
    // Updated are port:0, port:1, K2, K3 and K18; up to date is NEW; failed are BAD and GONE. 5 +
    // 1 + 2 gives the 8 devices above.
    EXPECT_EQ(summary["updated"], 5);
    EXPECT_EQ(summary["up_to_date"], 1);
    EXPECT_EQ(summary["failed"], 2);

    // What the devices themselves went through.
    ASSERT_EQ(watch.records.size(), 8u);
    // The twins swap nodes while they restart. One finish each shows that neither was downloaded
    // to twice or left out when its twin turned up at its old node.
    for (std::size_t twin : {0u, 1u}) {
        EXPECT_EQ(watch.records[twin].finishes, 1) << twin;
        EXPECT_EQ(watch.records[twin].currentRelease, 0x0205) << twin;
    }
    // NEW already had its release, so no block may be written to it.
    EXPECT_EQ(watch.records[5].writeBlocks, 0);
    // The scenario's `fail=3:5` lets three blocks through and then reports error 5, so the
    // download must stop there and never reach the finish.
    EXPECT_EQ(watch.records[6].writeBlocks, 3);
    EXPECT_EQ(watch.records[6].finishes, 0);
    // GONE took its whole image; it counts as failed only because it did not return in time.
    EXPECT_EQ(watch.records[7].finishes, 1);
}

TEST(UpdateAll, ExitCodes) {
    // Mixed shelves show which outcome wins. One updated device gives kExitOk even beside an
    // unsupported and an up-to-date one, while a shelf with only an unsupported device fails. Two
    // devices with the same serial fail as well, as neither is updated.
    struct Case {
        std::string scenario;
        int code;
    } cases[] = {
        {"rel=0x0144;pid=0x1001,class=none,rel=0x0205", kExitUpToDate},
        {"at=100000", kExitNotFound},
        {"rel=0x0136", kExitFailed},  // only a device it cannot update
        {kKind2 + ";rel=0x0136;rel=0x0144", kExitOk},
        {"serial=T;serial=T", kExitFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const ToolRun run = RunTool({"update", "--all", "--quiet", "--simulate", c.scenario});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        // With no device there is no table to look at, only the two lines of waiting, so the
        // checks below are skipped.
        if (c.code == kExitNotFound) {
            EXPECT_EQ(run.out, "Device Not Found\nWaiting...\n");
            continue;
        }
        // Quiet: the table alone.
        const auto lines = Lines(run.out);
        ASSERT_FALSE(lines.empty());
        // `rfind` with position 0 matches only at the start of the line. The heading being the
        // very first line shows that --quiet left out the progress lines.
        EXPECT_EQ(lines[0].rfind("DEVICE", 0), 0u) << run.out;
    }
    // Two devices that share a serial cannot be told apart by it, so the tool must name both nodes
    // and ports on stderr and give one table row for the shared name, with dashes in place of the
    // versions.
    const ToolRun twins = RunTool({"update", "--all", "--quiet", "--simulate", "serial=T;serial=T"});
    EXPECT_NE(twins.err.find("more than one device answers to 'T' (sim:0 at port:0, sim:1 at port:1)"),
              std::string::npos)
        << twins.err;
    EXPECT_NE(twins.out.find("T       -       -      ambiguous, not updated"), std::string::npos) << twins.out;
}

// One run checks two things: the hook looks for two downloads under way at the same moment, and
// the output, which is no terminal here, is checked for its plain progress lines.
TEST(UpdateAll, JobsBoundsTheDownloadsAtOnceAndAPipeGetsALinePerDevicePerTenth) {
    DeviceWatch watch;
    watch.interfaces = 2;
    // Set by the hook and never cleared, so a single moment of overlap anywhere in the run is
    // enough to fail the test.
    bool overlapped = false;
    watch.onSet = [&overlapped](sim::SimulatedPlatform& sim) {
        const sim::DeviceRecord a = sim.Record(0), b = sim.Record(1);
        // A download is under way from its first written block until its finish. With one job, the
        // second device may get its first block only once the first one has a finish.
        if (a.writeBlocks > 0 && b.writeBlocks > 0 && a.finishes == 0 && b.finishes == 0) overlapped = true;
    };
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    const ToolRun run = RunTool({"update", "--all", "--jobs", "1", "--simulate", kKind2 + ";" + kKind2}, environment);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_FALSE(overlapped);
    for (const char* device : {"port:0", "port:1"}) {
        std::vector<std::string> tenths;
        for (const std::string& line : Lines(run.out)) {
            // The device's name is part of the prefix, so the lines of the two devices are counted
            // apart even if they were mixed in the output.
            if (line.rfind(std::string(device) + ": Progress: ", 0) == 0) tenths.push_back(line);
        }
        // Ten lines in all, one for each tenth, ending on 100%. A line per block would give far
        // more, and would flood a log.
        ASSERT_EQ(tenths.size(), 10u) << run.out;
        EXPECT_EQ(tenths.back(), std::string(device) + ": Progress: 100%");
    }
    const auto lines = Lines(run.out);
    // Guards the subtractions below, which would wrap around on an unsigned size if there were
    // fewer than three lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "DEVICE  BEFORE  AFTER  RESULT");
    EXPECT_EQ(lines[lines.size() - 2], "port:0  2.03    2.05   updated");
    EXPECT_EQ(lines[lines.size() - 1], "port:1  2.03    2.05   updated");
}

TEST(UpdateAll, ATerminalGetsALinePerDeviceDrawnInPlace) {
    TestConsole console(true);
    const ToolRun run = RunTool({"update", "--all", "--simulate", kKind2 + ";rel=0x0144"}, {&console, nullptr});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    // The last drawing of the two lines, then the table.
    const std::size_t table = run.out.find("DEVICE  BEFORE");
    ASSERT_NE(table, std::string::npos) << run.out;
    // ESC[2A moves the cursor up two rows, one for each device, and so begins a redraw. Searching
    // backwards from the table finds the last redraw, which shows the final state of both devices.
    const std::size_t lastDrawing = run.out.rfind("\x1b[2A", table);
    ASSERT_NE(lastDrawing, std::string::npos) << run.out;
    const std::string frame = run.out.substr(lastDrawing, table - lastDrawing);
    // A drawn line starts with a carriage return and ends with ESC[K, which erases what a longer,
    // earlier text left behind. The bar has twenty cells, all filled at 100%.
    EXPECT_NE(frame.find("\rport:0  [####################] 100%  updated to 2.05\x1b[K\n"), std::string::npos) << frame;
    // Nothing is downloaded to a device that is up to date, so its bar stays empty at 0% and the
    // words beside it carry the result.
    EXPECT_NE(frame.find("\rport:1  [                    ]   0%  already up to date\x1b[K\n"), std::string::npos)
        << frame;
}

// Lines drawn in place must fit the window: the cursor cannot climb above
// its top row, and a wrapped line takes two rows where the redraw counts one.
TEST(UpdateAll, TheDrawnLinesFitTheTerminalOrGiveWayToALinePerEvent) {
    struct Case {
        const char* name;
        // Rows first, then columns. Zeros stand for a size that is not known, in which case the
        // lines are still drawn in place.
        TerminalSize size;
        bool drawn;
    };
    // With two devices the drawing needs a third row, because the cursor rests below the last
    // line: 3 rows are enough, 2 are not. A narrow window does not stop the drawing; its lines are
    // only kept short.
    for (const Case& c : {Case{"size unknown", {0, 0}, true}, Case{"a row to spare", {3, 80}, true},
                          Case{"as many rows as devices", {2, 80}, false}, Case{"one row", {1, 80}, false},
                          Case{"narrow", {24, 30}, true}}) {
        SCOPED_TRACE(c.name);
        TestConsole console(true, c.size);
        const ToolRun run = RunTool({"update", "--all", "--simulate", kKind2 + ";" + kKind2}, {&console, nullptr});
        EXPECT_EQ(run.code, kExitOk) << run.err;
        // The two outputs exclude each other: cursor sequences when drawn, a progress line per
        // step when not. Checking both ways catches a run that mixes them or gives neither.
        EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, c.drawn) << run.out;
        EXPECT_EQ(run.out.find("port:0: Progress: 100%") != std::string::npos, !c.drawn) << run.out;
        // Without drawn lines, or without a known width, there is no limit to measure against.
        if (!c.drawn || c.size.columns == 0) continue;
        // Every drawn line, between its carriage return and the erase.
        for (std::size_t at = run.out.find('\r'); at != std::string::npos; at = run.out.find('\r', at + 1)) {
            const std::size_t end = run.out.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos) << run.out;
            // `end - at - 1` is the length of the text without the carriage return and the erase.
            // It must be strictly less than the width, so in the window of 30 columns at most 29
            // are used.
            EXPECT_LT(end - at - 1, c.size.columns) << run.out.substr(at + 1, end - at - 1);
        }
    }
}

TEST(UpdateAll, CtrlCWarnsOnceThenStopsEveryDownload) {
    TestConsole console;
    DeviceWatch watch;
    watch.interfaces = 2;
    // `pressed` lives inside the lambda and lasts from call to call. It makes each press happen
    // once, even if the hook runs again while the block count still stands at 40 or 60.
    watch.onSet = [&console, pressed = 0](sim::SimulatedPlatform& sim) mutable {
        // Only the first device's count times the presses; the second device is simply somewhere
        // in its own download, which is why the checks below use ranges and not exact counts.
        const int blocks = sim.Record(0).writeBlocks;
        if ((pressed == 0 && blocks == 40) || (pressed == 1 && blocks == 60)) {
            ++pressed;
            console.Press();
        }
    };
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"update", "--all", "--json", "--simulate", kKind2 + ";" + kKind2}, environment);
    EXPECT_EQ(run.code, kExitInterrupted);
    // This warning answers the first press. The downloads go on after it until the second press,
    // twenty blocks later, stops them.
    EXPECT_NE(run.err.find("stopping them now leaves those devices with partial images"), std::string::npos) << run.err;
    ASSERT_EQ(watch.records.size(), 2u);
    for (const sim::DeviceRecord& record : watch.records) {
        // Both devices had begun and neither had got to the end: some blocks, but no commit and no
        // finish.
        EXPECT_GT(record.writeBlocks, 0);
        EXPECT_LT(record.writeBlocks, 100);
        EXPECT_EQ(record.commits, 0);
        EXPECT_EQ(record.finishes, 0);
    }
    int interrupted = 0;
    for (const json& e : Events(run.out)) {
        if (e["event"] == "result") {
            EXPECT_EQ(e["result"], "interrupted");
            EXPECT_NE(e["error"].get<std::string>().find("partial image"), std::string::npos);
            ++interrupted;
        }
    }
    // Counted so that a run with no result events at all cannot pass the checks inside the loop.
    EXPECT_EQ(interrupted, 2);
}

using test::Key;
using test::Send;
// Ctrl-C, a hang-up or a request to end while downloads run: they finish,
// their restarts are followed to the end, and every device's result and the
// summary are written. Nothing else is started: with --jobs 1 the device
// still waiting for its turn is reported as not begun.
TEST(UpdateAll, AFirstStopLetsRunningDownloadsFinishAndFollowsTheirRestarts) {
    struct Case {
        const char* name;
        Key key;
        const char* jobs;  // null: all at once
        const char* said;
    } const cases[] = {
        {"Ctrl-C", Key::CtrlC, nullptr, "firmware downloads are running; stopping them now leaves"},
        {"hang-up", Key::HangUp, nullptr, "the terminal hung up; the firmware downloads go on"},
        {"SIGTERM", Key::Term, nullptr, "asked to end; the firmware downloads go on"},
        {"SIGTERM, one at a time", Key::Term, "1", "asked to end; the firmware downloads go on"},
        {"Ctrl-C, one at a time", Key::CtrlC, "1", "firmware downloads are running; stopping them now leaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConsole console;
        DeviceWatch watch;
        watch.interfaces = 2;
        // Sent when the first device to download, whichever takes the first
        // turn, has 40 blocks.
        std::size_t first = 2;
        // `first` is captured by reference because the test reads it after the run; 2 means that
        // no device has got there yet. Once it is set, the condition can no longer hold, so the
        // key is sent a single time.
        watch.onSet = [&console, &first, key = c.key](sim::SimulatedPlatform& sim) mutable {
            for (std::size_t d : {0u, 1u}) {
                if (first == 2 && sim.Record(d).writeBlocks == 40) {
                    first = d;
                    Send(console, key);
                }
            }
        };
        CliEnvironment environment{&console, watch.Decoration()};
        std::vector<std::string> args = {"update", "--all", "--json", "--simulate", kKind2 + ";" + kKind2};
        if (c.jobs != nullptr) args.insert(args.end(), {"--jobs", c.jobs});
        const ToolRun run = RunTool(args, environment);
        // Must come before the subtraction below: if the key was never sent, `1 - first` would
        // wrap around and index far outside the records.
        ASSERT_LT(first, 2u);
        const std::size_t second = 1 - first;
        const bool oneAtATime = c.jobs != nullptr;
        // With both downloads running, the stop costs nothing and the run ends as a success. With
        // one job, the waiting device is left out, and the exit code has to tell the script so.
        EXPECT_EQ(run.code, oneAtATime ? kExitInterrupted : kExitOk) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        ASSERT_EQ(watch.records.size(), 2u);
        EXPECT_EQ(watch.records[first].finishes, 1);
        EXPECT_EQ(watch.records[first].currentRelease, 0x0205);
        // Both devices are of the same kind and take the same image, so a complete second download
        // has exactly as many blocks as the first. A device that never got its turn has none.
        EXPECT_EQ(watch.records[second].writeBlocks, oneAtATime ? 0 : watch.records[first].writeBlocks);
        EXPECT_EQ(watch.records[second].finishes, oneAtATime ? 0 : 1);

        const auto events = Events(run.out);
        ASSERT_FALSE(events.empty());
        std::map<std::string, json> results;
        for (const json& e : events) {
            if (e["event"] == "result") results[e["device"]] = e;
        }
        ASSERT_EQ(results.size(), 2u) << run.out;
        const std::string firstLabel = "port:" + std::to_string(first), secondLabel = "port:" + std::to_string(second);
        EXPECT_EQ(results[firstLabel]["result"], "updated");
        EXPECT_EQ(results[firstLabel]["version_after"], "2.05");
        if (oneAtATime) {
            EXPECT_EQ(results[secondLabel]["result"], "interrupted");
            EXPECT_EQ(results[secondLabel]["error"], "stopped before its update began");
            // The waiting device is named on stderr as well as in the JSON, for a person who does
            // not read the events.
            EXPECT_NE(run.err.find("tolv-update: " + secondLabel + ": not updated: stopped before its update began"),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(results[secondLabel]["result"], "updated");
        }
        const json& summary = events.back();
        EXPECT_EQ(summary["event"], "summary");
        // Compared with the code the run really returned, so that the summary and the process
        // cannot disagree.
        EXPECT_EQ(summary["exit_code"], run.code);
        EXPECT_EQ(summary["updated"], oneAtATime ? 1 : 2);
        EXPECT_EQ(summary["interrupted"], oneAtATime ? 1 : 0);
    }
}

// Whatever ends the command, a script gets the shape it reads: every
// `update --all --json` ends on a summary with every count, `status --all
// --json` is an array.
TEST(UpdateAll, JsonHasItsShapeHoweverTheCommandEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool pressWhileWaiting;
        int code;
    } const cases[] = {
        {"update, no device", {"update", "--all", "--json", "--simulate", "at=100000"}, false, kExitNotFound},
        {"update, Ctrl-C while waiting",
         {"update", "--all", "--json", "--wait", "60", "--simulate", "at=600000"},
         true,
         kExitInterrupted},
        {"status, no device", {"status", "--all", "--json", "--simulate", "at=100000"}, false, kExitNotFound},
        {"status, Ctrl-C while waiting",
         {"status", "--all", "--json", "--wait", "60", "--simulate", "at=600000"},
         true,
         kExitInterrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConsole console;
        DeviceWatch watch;
        // The press comes at the third listing, when the tool has already looked for devices
        // without success and is waiting. `at=600000` keeps the device away for longer than
        // `--wait 60` lasts.
        watch.onList = [&console, press = c.pressWhileWaiting](int listings) {
            if (press && listings == 3) console.Press();
        };
        CliEnvironment environment{&console, watch.Decoration()};
        const ToolRun run = RunTool(c.args, environment);
        EXPECT_EQ(run.code, c.code) << run.err;
        // `status` prints a single JSON document, so its whole output is parsed at once. With no
        // device it is an empty array, not empty output.
        if (c.args[0] == "status") {
            EXPECT_EQ(json::parse(run.out), json::array()) << run.out;
            continue;
        }
        const auto lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        const json summary = json::parse(lines[0]);
        EXPECT_EQ(summary["event"], "summary");
        EXPECT_EQ(summary["exit_code"], c.code);
        EXPECT_EQ(summary["devices"], 0);
        // A script may read any of these counts without first asking whether it is there: they are
        // written as 0 even when no device was found.
        for (const char* count : {"updated", "up_to_date", "not_supported", "failed", "ambiguous", "interrupted"}) {
            EXPECT_EQ(summary[count], 0) << count;
        }
    }
}

// Each row of the table is its own device's: devices with distinct ends, so
// that a result given to the wrong device shows.
TEST(UpdateAll, EveryRowOfTheTableIsItsOwnDevices) {
    const std::string shelf = kKind2 + ",serial=A;rel=0x0144,serial=B;" + kKind2 +
                              ",fail=3:5,serial=C;rel=0x0136,serial=D;" + kKind2 + ",serial=E";
    const ToolRun run = RunTool({"update", "--all", "--quiet", "--simulate", shelf});
    EXPECT_EQ(run.code, kExitFailed) << run.err;
    // Comparing the whole table fixes the order of the rows, the column widths and the wording. A,
    // B, C and D end in four different ways, and E repeats A's end behind them, so a shifted row
    // would show.
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{
                                  "DEVICE  BEFORE  AFTER  RESULT",
                                  "A       2.03    2.05   updated",
                                  "B       1.44    1.44   already up to date",
                                  "C       2.03    2.03   failed: Programming failure, Device reports 5 error",
                                  "D       1.36    1.36   not supported, skipped",
                                  "E       2.03    2.05   updated",
                              }));
    // The same shelf again with fresh devices, this time for the JSON. Both versions are read as
    // strings, and a null would throw, so each result here must carry both.
    const ToolRun jsonRun = RunTool({"update", "--all", "--json", "--simulate", shelf});
    std::map<std::string, std::string> results;
    for (const json& e : Events(jsonRun.out)) {
        if (e["event"] == "result")
            results[e["device"]] = e["result"].get<std::string>() + " " + e["version_before"].get<std::string>() + " " +
                                   e["version_after"].get<std::string>();
    }
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"A", "updated 2.03 2.05"},
                                                           {"B", "up_to_date 1.44 1.44"},
                                                           {"C", "failed 2.03 2.03"},
                                                           {"D", "not_supported 1.36 1.36"},
                                                           {"E", "updated 2.03 2.05"}}));
}

// An interface that may be one of ours but cannot be read is named in the
// table as a failure, never passed over in silence.
TEST(UpdateAll, InterfacesThatCannotBeReadAreNamed) {
    // Each word breaks a different step of reading the second interface. The healthy device before
    // it must still be updated, while the broken one turns the exit code into a failure.
    for (const char* broken : {"details=fail", "attributes=fail", "caps=fail"}) {
        SCOPED_TRACE(broken);
        const ToolRun run =
            RunTool({"update", "--all", "--quiet", "--simulate", kKind2 + ";" + std::string(broken) + ",serial=U"});
        EXPECT_EQ(run.code, kExitFailed) << run.out << run.err;
        const auto lines = Lines(run.out);
        // The heading and one row for each of the two interfaces, the unreadable one included.
        ASSERT_EQ(lines.size(), 3u) << run.out;
        EXPECT_EQ(lines[1], "port:0  2.03    2.05   updated");
        EXPECT_NE(lines[2].find("failed: cannot read its"), std::string::npos) << lines[2];
    }
}

// Ctrl-C ends `status --all` too, with the devices asked so far.
TEST(StatusAll, CtrlCEndsItWithTheDevicesAskedSoFar) {
    std::string shelf;
    // The separator goes before each device except the first. `xfer=20` slows each device down, so
    // that asking all forty one after the other leaves time for the press.
    for (int i = 0; i < 40; ++i) shelf += (i ? ";" : "") + std::string("xfer=20,serial=S") + std::to_string(i);
    TestConsole console;
    DeviceWatch watch;
    watch.interfaces = 40;
    watch.onList = [&console](int listings) {
        // An equality, not a lower bound, so that later listings do not press again.
        if (listings == 6) console.Press();
    };
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"status", "--all", "--jobs", "1", "--simulate", shelf}, environment);
    EXPECT_EQ(run.code, kExitInterrupted);
    EXPECT_EQ(Lines(run.err).back(), "tolv-update: interrupted");
    const auto lines = Lines(run.out);
    EXPECT_GE(lines.size(), 1u);
    // Fewer than forty lines prove that the command really stopped early and did not just finish
    // and then report the interruption.
    EXPECT_LT(lines.size(), 40u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Line i must belong to device i, so what was printed is an unbroken beginning of the
        // shelf, with no gap and no device out of turn.
        EXPECT_EQ(lines[i].rfind("S" + std::to_string(i) + "  sim:" + std::to_string(i) + "  ", 0), 0u) << lines[i];
    }
}

// Asked in parallel, reported in the order of the devices.
TEST(StatusAll, AskedAtOnceAndReportedInOrder) {
    struct Version {
        const char* rel;
        const char* line;
    } const versions[] = {{"0x0136", "1.36  HW not supported, can not update"},
                          {"0x0140", "1.40  FW ready to update"},
                          {"0x0144", "1.44  FW up to date"}};
    std::string shelf;
    // The three releases repeat along the shelf, so neighbours differ: device 4 gets entry 4 % 3 =
    // 1, which is 1.40. An answer printed in its neighbour's place therefore shows.
    for (int i = 0; i < 24; ++i) shelf += (i ? ";" : "") + std::string("xfer=5,rel=") + versions[i % 3].rel;
    // One at a time, a number that does not divide 24 evenly, and far more jobs than devices; the
    // output must be the same for all three.
    for (const char* jobs : {"1", "7", "1000"}) {
        SCOPED_TRACE(jobs);
        const ToolRun run = RunTool({"status", "--all", "--jobs", jobs, "--simulate", shelf});
        EXPECT_EQ(run.code, kExitOk) << run.err;
        const auto lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 24u);
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(lines[i], "port:" + std::to_string(i) + "  sim:" + std::to_string(i) +
                                    "  Device Connected - FW Version:  " + versions[i % 3].line);
        }
    }
}

TEST(StatusAll, EveryDeviceWithItsLines) {
    // The third interface, with `usage=1`, is not one of the tool's devices: it is left out of
    // both outputs without an error, which is why two entries are expected from three interfaces.
    const std::string shelf = "pid=0x1001,class=none,rel=0x0203;rel=0x0144,serial=NEW;usage=1";
    ToolRun run = RunTool({"status", "--all", "--simulate", shelf});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{"port:0  sim:0  Device Connected - FW Version:  2.03  FW ready to update",
                                        "NEW  sim:1  Device Connected - FW Version:  1.44  FW up to date"}));
    run = RunTool({"status", "--all", "--json", "--simulate", shelf});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    const json j = json::parse(run.out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1]["device"], "NEW");
    EXPECT_EQ(j[1]["serial"], "NEW");
    // The port is reported even when the serial already names the device, so a script can always
    // find the socket.
    EXPECT_EQ(j[1]["location"], "port:1");
    EXPECT_EQ(j[0]["update_offered"], true);
    EXPECT_EQ(RunTool({"status", "--all", "--simulate", "at=100000"}).code, kExitNotFound);
}

// `--all` excludes `--device`, `--jobs` only makes sense with `--all`, and its value must be a
// number of at least 1. Each mistake gives a single line on stderr.
TEST(UpdateAll, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"update", "--all", "--device", "sim:0", "--simulate", ""},
        {"status", "--all", "--device", "sim:0", "--simulate", ""},
        {"update", "--jobs", "2", "--simulate", ""},
        {"update", "--all", "--jobs", "0", "--simulate", ""},
        {"update", "--all", "--jobs", "x", "--simulate", ""},
    };
    for (const auto& args : cases) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, kExitUsage) << ::testing::PrintToString(args) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
}

}  // namespace
}  // namespace tolv::cli

namespace tolv::cli {
namespace {

// `update` of one device and `update --all` of a shelf of that one device
// are the same session: the same events, in the same order, with the same
// facts, whatever becomes of the device. Only their last lines differ (one
// result with the exit code, or a result per device and a summary).
TEST(OneDriver, UpdateIsTheShelfsSessionRunOnce) {
    // The scenarios cover a session that ends before any download, during it, and after it. The
    // exit code belongs to the single update, the result word to the shelf; "not supported" shows
    // that they differ, as the exit code there is the general failure.
    struct Case {
        const char* name;
        std::string scenario;
        int code;            // of `update`
        const char* result;  // of the device in `update --all`
    } const cases[] = {
        {"updated", kKind2 + ",serial=S", kExitOk, "updated"},
        {"up to date", "rel=0x0144", kExitUpToDate, "up_to_date"},
        {"not supported", "rel=0x0136", kExitFailed, "not_supported"},
        {"fails at a block", kKind2 + ",fail=3:5", kExitFailed, "failed"},
        {"pulled out", kKind2 + ",unplug=20,reboot=600000", kExitFailed, "failed"},
        {"never back", kKind2 + ",reboot=600000", kExitFailed, "failed"},
        {"commit's reply lost", kKind2 + ",getfail=commit", kExitFailed, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun one = RunTool({"update", "--json", "--reboot-timeout", "2", "--simulate", c.scenario});
        const ToolRun all = RunTool({"update", "--all", "--json", "--reboot-timeout", "2", "--simulate", c.scenario});
        EXPECT_EQ(one.code, c.code) << one.err;
        // Reduces an output to what both commands must share. The closing events go, and so does
        // the "device" key; erasing a key that is not there does nothing, so the same code serves
        // both outputs.
        auto body = [](const std::string& out) {
            std::vector<json> events = Events(out);
            std::vector<json> kept;
            for (json& e : events) {
                if (e["event"] == "result" || e["event"] == "summary") continue;
                e.erase("device");
                kept.push_back(std::move(e));
            }
            return kept;
        };
        const std::vector<json> oneEvents = body(one.out), allEvents = body(all.out);
        // Without this, two runs that both wrote nothing but their last lines would count as
        // equal.
        EXPECT_FALSE(oneEvents.empty());
        EXPECT_EQ(oneEvents, allEvents) << one.out << "\n---\n" << all.out;
        const auto allLines = Events(all.out);
        ASSERT_GE(allLines.size(), 2u);
        // With one device on the shelf, its result is the last event but one, right before the
        // summary. The size check above keeps the index from wrapping.
        const json& result = allLines[allLines.size() - 2];
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["result"], c.result);
        // The same words for what went wrong.
        const json oneResult = Events(one.out).back();
        // The texts are compared only where both sides carry one; the result words and exit codes
        // are checked separately above.
        if (oneResult.contains("error") && result.contains("error")) {
            EXPECT_EQ(oneResult["error"], result["error"]);
        }
    }
}

}  // namespace
}  // namespace tolv::cli
