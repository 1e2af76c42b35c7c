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
using test::RunTool;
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
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(columns[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("ambiguous") != std::string::npos, i >= 2) << lines[i];
    }

    run = RunTool({"list", "--json", "--simulate", kShelf});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const json j = json::parse(run.out);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["location"], "port:4");
    EXPECT_EQ(j[0]["serial"], "TV-1");
    EXPECT_TRUE(j[1]["serial"].is_null());
    EXPECT_EQ(j[0]["ambiguous"], false);
    EXPECT_EQ(j[3]["ambiguous"], true);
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
        {"port:2", kExitOk, "sim:2"},  // one of the twins, chosen where it is plugged in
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

}  // namespace
}  // namespace tolv::cli
