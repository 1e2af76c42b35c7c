// What a script reads from --json: one document for status and list, one
// event per line for update, nothing else on stdout, the same exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli_tool.h"
#include "tolv_config.h"

namespace tolv::cli {
namespace {

using nlohmann::json;
using test::Lines;
using test::RunTool;
using test::ToolRun;

// Parses or fails the test; a parse error names the text.
json Parse(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        // ADD_FAILURE records the failure but does not leave the function, so the caller carries
        // on with a null value.
        ADD_FAILURE() << e.what() << "\n" << text;
        return json();
    }
}

std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    // Each line is parsed by itself, so stray text on stdout or an event broken over two lines
    // fails the test.
    for (const auto& line : Lines(out)) events.push_back(Parse(line));
    return events;
}

TEST(StatusJson, FoundAndNotFound) {
    // A semicolon separates simulated interfaces, numbered from 0. The release and path expected
    // below belong to the second, sim:1, so status does not simply report the first in the list.
    ToolRun run = RunTool({"status", "--json", "--simulate", "pid=0x1003;rel=0x0137"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    json j = Parse(run.out);
    EXPECT_EQ(j["found"], true);
    EXPECT_EQ(j["device_line"], "Device Connected - FW Version:  1.37");
    EXPECT_EQ(j["state_line"], "FW ready to update");
    EXPECT_EQ(j["version"], "1.37");
    // The same release in two forms: the high byte stands before the point and the low byte after
    // it as two hex digits, so 0x0137 reads 1.37.
    EXPECT_EQ(j["release"], 0x0137);
    EXPECT_EQ(j["kind"], 3);
    EXPECT_EQ(j["update_offered"], true);
    EXPECT_EQ(j["path"], "sim:1");

    struct Case {
        std::string scenario;
        int kind;
        bool offered;
    } kinds[] = {{"pid=0x1001,class=none,rel=0x0205", 2, false}, {"pid=0x1002,class=none,rel=0x0203", 18, true}};
    // Kind 2 at 0x0205 is offered nothing, 2.05 being the version its update ends at in
    // EventsAsTheyHappen; kind 18 at 0x0203 still has an update to take.
    for (const Case& c : kinds) {
        run = RunTool({"status", "--json", "--simulate", c.scenario});
        j = Parse(run.out);
        EXPECT_EQ(j["kind"], c.kind) << c.scenario;
        EXPECT_EQ(j["update_offered"], c.offered) << c.scenario;
    }

    // An interface that is present but cannot be opened counts as not found, yet stdout still
    // carries a complete document.
    run = RunTool({"status", "--json", "--simulate", "open=fail"});
    EXPECT_EQ(run.code, kExitNotFound);
    j = Parse(run.out);
    EXPECT_EQ(j["found"], false);
    EXPECT_EQ(j["device_line"], "Device Not Found");
    EXPECT_EQ(j["state_line"], "Waiting...");
    EXPECT_TRUE(j["path"].is_null());
    // The person at the terminal still hears why.
    EXPECT_NE(run.err.find("cannot open sim:0"), std::string::npos) << run.err;
}

TEST(ListJson, OneObjectPerInterface) {
    ToolRun run = RunTool({"list", "--json", "--simulate", "usage=1;open=fail;rel=0x0140,pid=0x1001"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const json j = Parse(run.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 3u);
    // In the order of the scenario's parts: usage=1, open=fail, then the device that can be used.
    // Unlike status, list also reports the interfaces it cannot use.
    const char* verdicts[] = {"other_usage", "cannot_open", "accepted"};
    for (std::size_t i = 0; i < j.size(); ++i) {
        EXPECT_EQ(j[i]["path"], "sim:" + std::to_string(i));
        EXPECT_EQ(j[i]["verdict"], verdicts[i]);
        EXPECT_EQ(j[i]["vendor_id"], kSupportedVendorId);
    }
    EXPECT_EQ(j[0]["usage"], 1);
    EXPECT_EQ(j[2]["product_id"], 0x1001);
    EXPECT_EQ(j[2]["release"], 0x0140);
    EXPECT_NE(j[1]["reason"].get<std::string>().find(test::kRefusalRemedy), std::string::npos) << j[1]["reason"];

    // With no device present yet, the output is an empty array, so a script can loop over it
    // without a special case.
    run = RunTool({"list", "--json", "--simulate", "at=100000"});
    EXPECT_EQ(Parse(run.out), json::array());
}

TEST(UpdateJson, EventsAsTheyHappen) {
    const ToolRun run = RunTool({"update", "--json", "--simulate", "pid=0x1001,class=none,rel=0x0203"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const auto events = Events(run.out);
    // Five is the shortest complete run, one event of each kind; the check also keeps the index
    // size() - 2 below in range.
    ASSERT_GE(events.size(), 5u) << run.out;
    // found, progress..., lost, back, result: in that order.
    std::vector<std::string> order;
    // Starts below zero so that a first report of 0 percent passes the strict comparison.
    int lastPercent = -1;
    for (const json& e : events) {
        const std::string kind = e["event"];
        if (kind == "progress") {
            // Strictly greater: a repeated percentage fails just as a falling one does.
            EXPECT_GT(e["percent"].get<int>(), lastPercent);
            lastPercent = e["percent"];
            EXPECT_LE(e["bytes_sent"].get<int>(), e["bytes_total"].get<int>());
            // A run of progress events leaves one entry, so reports of 10, 20 and 30 add
            // "progress" once. One arriving after "lost" would add a second entry and break the
            // order check.
            if (!order.empty() && order.back() == "progress") continue;
        }
        order.push_back(kind);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"found", "progress", "lost", "back", "result"}));
    EXPECT_EQ(lastPercent, 100);
    EXPECT_EQ(events.front()["version"], "2.03");
    EXPECT_EQ(events.front()["kind"], 2);
    // The event before the result is "back", so this is the version the device reports after its
    // restart, not the one it was found with.
    EXPECT_EQ(events[events.size() - 2]["version"], "2.05");
    const json& result = events.back();
    EXPECT_EQ(result["exit_code"], 0);
    EXPECT_EQ(result["device_line"], "Device Connected - FW Version:  2.05");
    EXPECT_EQ(result["state_line"], "FW up to date");
}

TEST(UpdateJson, EveryEndHasAResult) {
    // An empty message means only that none is checked for, not that none may appear.
    struct Case {
        std::string scenario;
        int code;
        std::string message;  // a message event, when the window shows one
    } cases[] = {
        {"rel=0x0144", kExitUpToDate, ""},
        {"at=100000", kExitNotFound, ""},
        {"rel=0x0136", kExitFailed, ""},
        {"max=100", kExitFailed, "File size mismatch, Device reports 100 file length, aborting download"},
        {"pid=0x1001,class=none,rel=0x0203,fail=3:5", kExitFailed, "Programming failure, Device reports 5 error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const ToolRun run = RunTool({"update", "--json", "--simulate", c.scenario});
        EXPECT_EQ(run.code, c.code);
        const auto events = Events(run.out);
        // Stops here on empty output, since front() and back() of an empty vector are undefined.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "result");
        EXPECT_EQ(events.back()["exit_code"], c.code);
        // Without a device the result is the first event. Every other case finds its device first,
        // even those that then fail or have nothing to update.
        EXPECT_EQ(events.front()["event"], c.code == kExitNotFound ? "result" : "found");
        if (c.code == kExitFailed) {
            // Only a failed run must give a reason; for "not found" and "up to date" the exit code
            // is all that is checked.
            EXPECT_FALSE(events.back()["error"].get<std::string>().empty());
        }
        if (!c.message.empty()) {
            bool seen = false;
            // The message may stand anywhere between the first event and the result, so the whole
            // list is searched.
            for (const json& e : events) seen = seen || (e["event"] == "message" && e["text"] == c.message);
            EXPECT_TRUE(seen) << run.out;
            // The result repeats the message, so a script that reads only the last line still
            // learns the cause.
            EXPECT_EQ(events.back()["error"], c.message);
        }
    }
}

}  // namespace
}  // namespace tolv::cli
