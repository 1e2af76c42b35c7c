// Several devices on one machine and a person at the keyboard: --device
// picks one of them, Ctrl-C is weighed against the partial image it would
// leave behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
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

// Presses Ctrl-C when interface 0 has received the given numbers of blocks.
DeviceWatch PressAtBlocks(TestConsole& console, std::vector<int> blocks) {
    DeviceWatch watch;
    watch.onSet = [&console, blocks, pressed = std::size_t{0}](const sim::SimulatedPlatform& sim) mutable {
        if (pressed < blocks.size() && sim.Record(0).writeBlocks == blocks[pressed]) {
            ++pressed;
            console.Press();
        }
    };
    return watch;
}

const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";

TEST(Interrupt, FirstPressDuringTheDownloadWarnsAndGoesOn) {
    TestConsole console;
    DeviceWatch watch = PressAtBlocks(console, {40});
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
    DeviceWatch watch = PressAtBlocks(console, {40, 60});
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
