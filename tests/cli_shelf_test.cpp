// Several devices on one machine and a person at the keyboard: --device
// picks one of them, Ctrl-C is weighed against the partial image it would
// leave behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cli_tool.h"

namespace tolv::cli {
namespace {

using test::DeviceWatch;
using test::RunTool;
using test::TestConsole;
using test::ToolRun;

const std::string kTwoKind2 = "pid=0x1001,class=none,rel=0x0203;pid=0x1001,class=none,rel=0x0203";

TEST(DeviceOption, UpdatesTheChosenOneOfTwoAndLeavesTheOtherAlone) {
    for (std::size_t chosen : {0u, 1u}) {
        SCOPED_TRACE(chosen);
        DeviceWatch watch;
        watch.interfaces = 2;
        CliEnvironment environment;
        environment.decorate = watch.Decoration();
        const ToolRun run =
            RunTool({"update", "--simulate", kTwoKind2, "--device", "sim:" + std::to_string(chosen)}, environment);
        // Without the filter, the search would take the untouched device
        // while the updated one restarts, and report an update that did not
        // take.
        EXPECT_EQ(run.code, kExitOk) << run.out << run.err;
        ASSERT_EQ(watch.records.size(), 2u);
        const sim::DeviceRecord& updated = watch.records[chosen];
        const sim::DeviceRecord& other = watch.records[1 - chosen];
        EXPECT_GT(updated.writeBlocks, 0);
        EXPECT_EQ(updated.finishes, 1);
        EXPECT_EQ(updated.currentRelease, 0x0205);
        EXPECT_EQ(other.writeBlocks, 0);
        EXPECT_EQ(other.commits, 0);
        EXPECT_EQ(other.finishes, 0);
        EXPECT_EQ(other.currentRelease, 0x0203);
    }
}

TEST(DeviceOption, StatusOfTheChosenOneOrNone) {
    const std::string shelf = "rel=0x0144;pid=0x1001,class=none,rel=0x0203";
    ToolRun run = RunTool({"status", "--simulate", shelf, "--device", "sim:1"});
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(run.out, "Device Connected - FW Version:  2.03\nFW ready to update\n");
    // The rules of the search still hold for the one interface: a
    // collection of another usage is no device.
    run = RunTool({"status", "--simulate", "usage=1;rel=0x0137", "--device", "sim:0"});
    EXPECT_EQ(run.code, kExitNotFound);
    run = RunTool({"update", "--simulate", shelf, "--device", "/dev/hidraw9"});
    EXPECT_EQ(run.code, kExitNotFound);
}

using test::Key;
using test::KeyName;
using test::Send;
struct Signal {
    int block;
    Key key = Key::CtrlC;
};

// Presses Ctrl-C (or hangs the terminal up) when interface 0 has received
// the given numbers of blocks.
DeviceWatch SignalAtBlocks(TestConsole& console, std::vector<Signal> signals) {
    DeviceWatch watch;
    watch.onSet = [&console, signals, sent = std::size_t{0}](const sim::SimulatedPlatform& sim) mutable {
        if (sent < signals.size() && sim.Record(0).writeBlocks == signals[sent].block) {
            Send(console, signals[sent++].key);
        }
    };
    return watch;
}

const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

TEST(Interrupt, FirstPressDuringTheDownloadWarnsAndGoesOn) {
    TestConsole console;
    DeviceWatch watch = SignalAtBlocks(console, {{40}});
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"update", "--simulate", kKind2}, environment);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_NE(run.err.find("stopping it now leaves the device with a partial image"), std::string::npos) << run.err;
    ASSERT_EQ(watch.records.size(), 1u);
    EXPECT_EQ(watch.records[0].commits, 1);
    EXPECT_EQ(watch.records[0].finishes, 1);
}

TEST(Interrupt, SecondPressStopsBeforeTheNextBlock) {
    TestConsole console;
    DeviceWatch watch = SignalAtBlocks(console, {{40}, {60}});
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"update", "--json", "--simulate", kKind2}, environment);
    EXPECT_EQ(run.code, kExitInterrupted);
    ASSERT_EQ(watch.records.size(), 1u);
    EXPECT_EQ(watch.records[0].writeBlocks, 60);
    EXPECT_EQ(watch.records[0].commits, 0);
    EXPECT_EQ(watch.records[0].finishes, 0);
    EXPECT_NE(run.err.find("the device holds a partial image; run the update again"), std::string::npos) << run.err;
    const auto lines = test::Lines(run.out);
    ASSERT_FALSE(lines.empty());
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_code"], kExitInterrupted);
    EXPECT_NE(result["error"].get<std::string>().find("partial image"), std::string::npos);
}

// Whoever closed the terminal did not choose a partial image: a hang-up
// warns, and only two presses of Ctrl-C stop.
TEST(Interrupt, AHangUpNeverStopsTheDownload) {
    const std::string hungUp =
        "tolv-update: the terminal hung up; the firmware download goes on, since stopping it would leave the device "
        "with a partial image.";
    const std::string pressed =
        "tolv-update: the firmware download is running; stopping it now leaves the device with a partial image. "
        "Press Ctrl-C again to stop anyway.";
    const std::string stopped = "tolv-update: stopped: the device holds a partial image; run the update again.";
    const std::string terminated =
        "tolv-update: asked to end; the firmware download goes on, since stopping it would leave the device with a "
        "partial image, and the command ends once the device has restarted.";
    struct Case {
        const char* name;
        std::vector<Signal> signals;
        int code;
        std::vector<std::string> said;  // stderr, line by line
    } const cases[] = {
        {"hang-up", {{40, Key::HangUp}}, kExitOk, {hungUp}},
        {"two hang-ups", {{40, Key::HangUp}, {60, Key::HangUp}}, kExitOk, {hungUp}},
        {"press, then hang-up", {{40}, {60, Key::HangUp}}, kExitOk, {pressed, hungUp}},
        {"hang-up, then two presses", {{40, Key::HangUp}, {60}, {80}}, kExitInterrupted, {hungUp, pressed, stopped}},
        // What `timeout`, `kill` and a service manager send: a first press
        // that a second request never turns into a stop.
        {"asked to end", {{40, Key::Term}}, kExitOk, {terminated}},
        {"asked to end twice", {{40, Key::Term}, {60, Key::Term}}, kExitOk, {terminated}},
        {"asked to end, then two presses",
         {{40, Key::Term}, {60}, {80}},
         kExitInterrupted,
         {terminated, pressed, stopped}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConsole console;
        DeviceWatch watch = SignalAtBlocks(console, c.signals);
        CliEnvironment environment{&console, watch.Decoration()};
        const ToolRun run = RunTool({"update", "--simulate", kKind2}, environment);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(test::Lines(run.err), c.said);
        ASSERT_EQ(watch.records.size(), 1u);
        EXPECT_EQ(watch.records[0].finishes, c.code == kExitOk ? 1 : 0);
        if (c.code == kExitInterrupted) {
            EXPECT_EQ(watch.records[0].writeBlocks, 80);
        }
    }
}

// A device that never restarts (its finish was lost) leaves the loop with
// nothing to run until the wait's end, a minute away; a press or a hang-up
// still ends the wait then and there.
TEST(Interrupt, DuringTheRestartWaitEndsTheWaitAtOnce) {
    for (const Key key : {Key::CtrlC, Key::HangUp, Key::Term}) {
        SCOPED_TRACE(KeyName(key));
        TestConsole console;
        DeviceWatch watch;
        std::thread signaller;
        std::atomic<std::int64_t> signalledAtMs{0};
        const auto sinceStart = [start = std::chrono::steady_clock::now()] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        };
        // The Set after the commit is the finish, which fails; the wait for
        // the restart follows it.
        watch.onSet = [&, sets = 0](const sim::SimulatedPlatform& sim) mutable {
            if (sim.Record(0).commits == 1 && ++sets == 2) {
                signaller = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    signalledAtMs = sinceStart();
                    Send(console, key);
                });
            }
        };
        CliEnvironment environment{&console, watch.Decoration()};
        const ToolRun run =
            RunTool({"update", "--simulate", kKind2 + ",setfail=finish", "--reboot-timeout", "60"}, environment);
        const std::int64_t endedAtMs = sinceStart();
        ASSERT_TRUE(signaller.joinable());
        signaller.join();
        EXPECT_EQ(run.code, kExitInterrupted) << run.err;
        EXPECT_NE(run.err.find("tolv-update: interrupted; the firmware was sent"), std::string::npos) << run.err;
        // Not a speed figure: the deadline it would otherwise wait for is
        // a minute away.
        EXPECT_LT(endedAtMs - signalledAtMs, 5000);
    }
}

TEST(Interrupt, BeforeTheDownloadEndsTheCommandAtOnce) {
    for (const Key key : {Key::CtrlC, Key::HangUp, Key::Term}) {
        for (const char* command : {"status", "update"}) {
            SCOPED_TRACE(std::string(command) + ", " + KeyName(key));
            TestConsole console;
            DeviceWatch watch;
            // Sent while the third search runs; --wait would go on for a
            // minute.
            watch.onList = [&console, key](int listings) {
                if (listings == 3) Send(console, key);
            };
            CliEnvironment environment{&console, watch.Decoration()};
            const ToolRun run = RunTool({command, "--simulate", "at=600000", "--wait", "60"}, environment);
            EXPECT_EQ(run.code, kExitInterrupted);
            EXPECT_EQ(run.err, "tolv-update: interrupted\n");
        }
    }
    // A script still gets its last line.
    TestConsole console;
    DeviceWatch watch;
    watch.onList = [&console](int listings) {
        if (listings == 3) console.Terminate();
    };
    CliEnvironment environment{&console, watch.Decoration()};
    const ToolRun run = RunTool({"update", "--json", "--simulate", "at=600000", "--wait", "60"}, environment);
    EXPECT_EQ(run.code, kExitInterrupted);
    const auto lines = test::Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_code"], kExitInterrupted);
}

// Two devices with one serial number on two ports: the one chosen by its
// port is followed by its port through its restart, and judged by what it
// reports then.
TEST(DeviceOption, ASharedSerialIsFollowedByTheLocationItWasChosenBy) {
    const std::string twins = kKind2 + ",serial=X;" + kKind2 + ",serial=X";
    for (std::size_t chosen : {0u, 1u}) {
        SCOPED_TRACE(chosen);
        DeviceWatch watch;
        watch.interfaces = 2;
        CliEnvironment environment;
        environment.decorate = watch.Decoration();
        const ToolRun run =
            RunTool({"update", "--simulate", twins, "--device", "port:" + std::to_string(chosen)}, environment);
        EXPECT_EQ(run.code, kExitOk) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(watch.records.size(), 2u);
        EXPECT_EQ(watch.records[chosen].finishes, 1);
        EXPECT_EQ(watch.records[chosen].currentRelease, 0x0205);
        EXPECT_EQ(watch.records[1 - chosen].writeBlocks, 0);
        EXPECT_EQ(watch.records[1 - chosen].currentRelease, 0x0203);
    }
    // By the serial itself it is still an ambiguity, and nothing is sent.
    DeviceWatch watch;
    watch.interfaces = 2;
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    const ToolRun run = RunTool({"update", "--simulate", twins, "--device", "X"}, environment);
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_NE(run.err.find("more than one device answers to 'X'"), std::string::npos) << run.err;
    for (const sim::DeviceRecord& record : watch.records) EXPECT_EQ(record.writeBlocks, 0);
}

// --device names a device whole: a serial number is never matched by a
// part of it, so that TV-1 can be chosen beside TV-10 and TV chooses none.
TEST(DeviceOption, NamesMatchWholeNeverByTheirStart) {
    const std::string shelf = "serial=TV-1,rel=0x0137;serial=TV-10,rel=0x0144";
    struct Case {
        const char* device;
        int code;
        const char* out;
    } const cases[] = {
        {"TV-1", kExitOk, "Device Connected - FW Version:  1.37\nFW ready to update\n"},
        {"TV-10", kExitOk, "Device Connected - FW Version:  1.44\nFW up to date\n"},
        {"TV", kExitNotFound, "Device Not Found\nWaiting...\n"},
        {"TV-", kExitNotFound, "Device Not Found\nWaiting...\n"},
        {"port:1", kExitOk, "Device Connected - FW Version:  1.44\nFW up to date\n"},
        {"port:", kExitNotFound, "Device Not Found\nWaiting...\n"},
        {"sim:", kExitNotFound, "Device Not Found\nWaiting...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ToolRun run = RunTool({"status", "--simulate", shelf, "--device", c.device});
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    // An empty name is a mistake on the command line, not a missing device.
    for (const char* command : {"status", "update"}) {
        const ToolRun run = RunTool({command, "--simulate", shelf, "--device", ""});
        EXPECT_EQ(run.code, kExitUsage) << command;
        EXPECT_NE(run.err.find("--device needs a node path, a location or a serial number"), std::string::npos);
    }
}

// Pulled out during its download, the device fails an exchange and the
// window says only that; the command line also says what happened.
TEST(Interrupt, ADevicePulledOutDuringTheDownloadIsSaidToHaveGoneAway) {
    const ToolRun run = RunTool({"update", "--simulate", kKind2 + ",unplug=20,reboot=600000"});
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_NE(run.err.find("error: Programming failure"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("error: the device went away during the download"), std::string::npos) << run.err;
    // A device that stays and fails is not said to have gone.
    const ToolRun failed = RunTool({"update", "--simulate", kKind2 + ",fail=3:5"});
    EXPECT_EQ(failed.code, kExitFailed);
    EXPECT_EQ(failed.err.find("went away"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace tolv::cli
