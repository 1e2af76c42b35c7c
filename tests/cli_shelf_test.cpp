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
        const ToolRun run = RunTool(
            {"update", "--simulate", kTwoKind2, "--device", "sim:" + std::to_string(chosen)}, environment);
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

enum class Key { CtrlC, HangUp };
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
            signals[sent++].key == Key::CtrlC ? console.Press() : console.HangUp();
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
    EXPECT_NE(run.err.find("the device holds a partial image; run the update again"), std::string::npos)
        << run.err;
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
    for (const Key key : {Key::CtrlC, Key::HangUp}) {
        SCOPED_TRACE(key == Key::CtrlC ? "Ctrl-C" : "hang-up");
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
                    key == Key::CtrlC ? console.Press() : console.HangUp();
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
    for (const char* command : {"status", "update"}) {
        SCOPED_TRACE(command);
        TestConsole console;
        DeviceWatch watch;
        // Pressed while the third search runs; --wait would go on for a
        // minute.
        watch.onList = [&console](int listings) {
            if (listings == 3) console.Press();
        };
        CliEnvironment environment{&console, watch.Decoration()};
        const ToolRun run = RunTool({command, "--simulate", "at=600000", "--wait", "60"}, environment);
        EXPECT_EQ(run.code, kExitInterrupted);
        EXPECT_EQ(run.err, "tolv-update: interrupted\n");
    }
}

}  // namespace
}  // namespace tolv::cli
