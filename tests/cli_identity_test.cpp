// Several devices on one machine, told apart by where they are plugged in
// and by their serial numbers: what `list` shows and what --device takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli_tool.h"

namespace tolv::cli {
namespace {

using nlohmann::json;
using test::Lines;
using test::ReadPlainRecording;
using test::RunTool;
using test::SentByRecording;
using test::SentTo;
using test::TempDir;
using test::ToolRun;

// A serial on port 4, one without on port 1, and two that share a serial.
const std::string kShelf = "port=4,serial=TV-1;rel=0x0203,pid=0x1001,class=none;serial=TWIN;serial=TWIN";

TEST(ListIdentity, EveryInterfaceWithItsLocationAndSerial) {
    ToolRun run = RunTool({"list", "--simulate", kShelf});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    const char* columns[] = {"location port:4  serial TV-1  accepted", "location port:1  serial -  usable",
                             "location port:2  serial TWIN  usable", "location port:3  serial TWIN  usable"};
    // Each twin names the other, by its path and where it is plugged in.
    const char* shared[] = {nullptr, nullptr, "(ambiguous: sim:3 at port:3 has the serial number TWIN too)",
                            "(ambiguous: sim:2 at port:2 has the serial number TWIN too)"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(columns[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("ambiguous") != std::string::npos, shared[i] != nullptr) << lines[i];
        if (shared[i] != nullptr) {
            EXPECT_EQ(lines[i].substr(lines[i].size() - std::string(shared[i]).size()), shared[i]) << lines[i];
        }
    }

    run = RunTool({"list", "--json", "--simulate", kShelf});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const json j = json::parse(run.out);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["location"], "port:4");
    EXPECT_EQ(j[0]["serial"], "TV-1");
    EXPECT_TRUE(j[1]["serial"].is_null());
    EXPECT_EQ(j[0]["ambiguous"], false);
    EXPECT_FALSE(j[0].contains("shared_with"));
    EXPECT_EQ(j[3]["ambiguous"], true);
    EXPECT_EQ(j[3]["shared_with"], json::parse(R"([{"path": "sim:2", "location": "port:2"}])"));
}

// Who shares a serial number is said where the devices are listed and where
// one of them is reported; a serial that reads like a location is shared
// with nobody.
TEST(ListIdentity, WhichDevicesShareASerialIsSaidByPathAndLocation) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* err;  // all of stderr
        const char* out;  // a part of stdout
    } cases[] = {
        {"status finds one of two",
         {"status", "--simulate", "serial=TWIN;serial=TWIN"},
         "tolv-update: sim:1 at port:1 has the serial number TWIN too; this is sim:0 at port:0 (--device LOCATION "
         "chooses one)\n",
         "Device Connected - FW Version:  1.37\nFW ready to update\n"},
        {"status chosen by its port",
         {"status", "--simulate", "serial=TWIN;serial=TWIN", "--device", "port:1"},
         "",
         "Device Connected - FW Version:  1.37\nFW ready to update\n"},
        {"status of three",
         {"status", "--json", "--simulate", "serial=T3;serial=T3;serial=T3"},
         "tolv-update: sim:1 at port:1, sim:2 at port:2 have the serial number T3 too; this is sim:0 at port:0 "
         "(--device LOCATION chooses one)\n",
         "\"location\": \"port:0\""},
        {"a serial that reads like a location",
         {"list", "--simulate", "port=1;serial=port:1,port=2"},
         "",
         "serial port:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.code, kExitOk) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("ambiguous"), std::string::npos) << run.out;
    }
}

TEST(DeviceOption, TakesANodePathALocationOrASerial) {
    struct Case {
        const char* device;
        int code;
        const char* path;  // of the device found
    } cases[] = {
        {"sim:1", kExitOk, "sim:1"},
        {"port:4", kExitOk, "sim:0"},
        {"TV-1", kExitOk, "sim:0"},
        {"port:1", kExitOk, "sim:1"},
        {"port:2", kExitOk, "sim:2"},  // one of the twins, chosen where it is plugged
                                       // in
        {"TWIN", kExitFailed, nullptr},
        {"port:9", kExitNotFound, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ToolRun run = RunTool({"status", "--json", "--simulate", kShelf, "--device", c.device});
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.code == kExitFailed) {
            EXPECT_NE(run.err.find("more than one device answers to 'TWIN'"), std::string::npos) << run.err;
            EXPECT_TRUE(run.out.empty());
            continue;
        }
        const json j = json::parse(run.out);
        if (c.path == nullptr) {
            EXPECT_EQ(j["found"], false);
            EXPECT_TRUE(j["location"].is_null());
            continue;
        }
        EXPECT_EQ(j["path"], c.path);
        EXPECT_FALSE(j["location"].is_null());
    }
}

std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : Lines(out)) events.push_back(json::parse(line));
    return events;
}

const json* Find(const std::vector<json>& events, const char* kind) {
    for (const json& e : events) {
        if (e["event"] == kind) return &e;
    }
    return nullptr;
}

TEST(FollowTheDevice, AnotherDeviceFoundWhileItRestartsIsNotTakenForIt) {
    // The update does not take: the device comes back at 1.37, while the
    // other device, already up to date, is there all along.
    test::DeviceWatch watch;
    watch.interfaces = 2;
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    const ToolRun run =
        RunTool({"update", "--json", "--simulate", "rel=0x0137,after=0x0137,reboot=3000;rel=0x0144"}, environment);
    EXPECT_EQ(run.code, kExitFailed) << run.out;
    EXPECT_NE(run.err.find("the update did not take: the device now reports FW version 1.37"), std::string::npos)
        << run.err;
    const auto events = Events(run.out);
    const json* back = Find(events, "back");
    ASSERT_NE(back, nullptr) << run.out;
    EXPECT_EQ((*back)["path"], "sim:0");
    EXPECT_EQ((*back)["version"], "1.37");
    EXPECT_EQ(events.back()["exit_code"], kExitFailed);
    ASSERT_EQ(watch.records.size(), 2u);
    EXPECT_EQ(watch.records[0].finishes, 1);
    EXPECT_EQ(watch.records[1].writeBlocks, 0);
    EXPECT_EQ(watch.records[1].finishes, 0);
    EXPECT_EQ(watch.records[1].currentRelease, 0x0144);
}

TEST(FollowTheDevice, ComesBackAtAnotherNodeAndIsFollowedThere) {
    // While the updated device restarts, the other one restarts too and,
    // back first, takes the node the updated one had.
    test::DeviceWatch watch;
    watch.interfaces = 2;
    watch.onSet = [pulled = false](sim::SimulatedPlatform& sim) mutable {
        if (!pulled && sim.Record(0).finishes == 1) {
            pulled = true;
            sim.Unplug(1);
        }
    };
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    const ToolRun run =
        RunTool({"update", "--json", "--simulate", "pid=0x1001,class=none,rel=0x0203,reboot=600;rel=0x0144,reboot=100"},
                environment);
    EXPECT_EQ(run.code, kExitOk) << run.out << run.err;
    const auto events = Events(run.out);
    const json* back = Find(events, "back");
    ASSERT_NE(back, nullptr) << run.out;
    EXPECT_EQ((*back)["path"], "sim:1");
    EXPECT_EQ((*back)["location"], "port:0");
    EXPECT_EQ((*back)["version"], "2.05");
    ASSERT_EQ(watch.records.size(), 2u);
    EXPECT_EQ(watch.records[1].writeBlocks, 0);
}

// While the updated device restarts, another with its serial is plugged in
// at another port: the device followed is the one at the port it left from.
// Back there, it is updated; not back, its update fails on its own, and the
// other is never taken for it nor sent anything.
TEST(FollowTheDevice, ADeviceWithTheSameSerialArrivingMeanwhileElsewhereIsNotTakenForIt) {
    const std::string kind2 = "pid=0x1001,class=none,rel=0x0203,serial=X,port=0";
    const std::string other = ";serial=X,port=1,rel=0x0144,at=1000";
    struct Case {
        const char* name;
        std::string scenario;
        int code;
        const char* error;  // a part of stderr; empty: none
    } cases[] = {
        {"back at its port", kind2 + ",reboot=800" + other, kExitOk, ""},
        {"never back", kind2 + ",reboot=3000,leave=4000" + other, kExitFailed,
         "error: the device did not come back within 2 s after the update; a device answering to 'X' is at port:1, "
         "but the one followed was at port:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string recording = dir.File("update.jsonl");
        const ToolRun run = RunTool(
            {"update", "--simulate", c.scenario, "--reboot-timeout", "2", "--record", recording, "--record-plain"});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        if (*c.error != '\0') {
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
            EXPECT_NE(run.out.find("FW up to date"), std::string::npos) << run.out;
        }
        const auto sent = ReadPlainRecording(recording);
        const SentByRecording first = SentTo(sent, "port:0", "X");
        EXPECT_GT(first.blocks, 0);
        EXPECT_EQ(first.commits, 1);
        EXPECT_EQ(first.finishes, 1);
        const SentByRecording second = SentTo(sent, "port:1", "X");
        EXPECT_EQ(second.blocks + second.commits + second.finishes, 0);
    }
}

TEST(FollowTheDevice, AnotherMakersDeviceWithTheSameSerialIsNoRivalWhereTheListingNamesNoVendor) {
    // As on Windows, where nothing is known of an interface before it is
    // opened, and as under Wine, which gives every device without a serial
    // number "0000", its own virtual mouse too.
    class ListingAsOnWindows final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        std::vector<HidInterfaceInfo> ListInterfaces() override {
            auto list = inner_.ListInterfaces();
            for (auto& info : list) info.vendorId = info.productId = info.versionNumber = info.usage = std::nullopt;
            return list;
        }
    };
    CliEnvironment environment;
    environment.decorate = [](HidPlatform& inner) { return std::make_unique<ListingAsOnWindows>(inner); };
    const std::string shelf = "vid=0x845E,pid=0x0001,serial=0000;pid=0x1001,class=none,rel=0x0203,serial=0000";
    const ToolRun run = RunTool({"update", "--simulate", shelf}, environment);
    EXPECT_EQ(run.code, kExitOk) << run.out << run.err;
}

}  // namespace
}  // namespace tolv::cli
