// A device's serial number in every output of the command line: plain
// words, the lines drawn on a terminal and their table, JSON. Whatever the
// device chose, the output is text a terminal draws as it is, naming the
// device by the same escaped form everywhere, the form --device takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "session/text_width.h"
#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "hostile_serials.h"

namespace tolv::cli {
namespace {

using nlohmann::json;
using test::Lines;
using test::RunTool;
using test::TestConsole;
using test::ToolRun;
using tolv::test::HostileSerials;
using tolv::test::ShownSafely;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DeviceText, OneDevicesSerialInListStatusAndUpdate) {
    for (const auto& serial : HostileSerials()) {
        SCOPED_TRACE(serial.name);
        // Up to date: update ends at once, saying what it found.
        const std::string scenario = "rel=0x0144,serial=" + serial.raw;

        ToolRun run = RunTool({"list", "--simulate", scenario});
        EXPECT_EQ(run.code, kExitOk) << run.err;
        EXPECT_TRUE(ShownSafely(run.out));
        EXPECT_TRUE(Has(run.out, "  serial " + serial.shown + "  accepted")) << run.out;

        run = RunTool({"list", "--json", "--simulate", scenario});
        EXPECT_EQ(run.code, kExitOk) << run.err;
        EXPECT_TRUE(ShownSafely(run.out));
        const json listed = json::parse(run.out);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["serial"], serial.shown);

        // The form every output shows is the one that chooses the device.
        run = RunTool({"status", "--json", "--device", serial.shown, "--simulate", scenario});
        EXPECT_EQ(run.code, kExitOk) << run.err;
        EXPECT_TRUE(ShownSafely(run.out));
        EXPECT_EQ(json::parse(run.out)["serial"], serial.shown);

        run = RunTool({"update", "--json", "--simulate", scenario});
        EXPECT_EQ(run.code, kExitUpToDate) << run.err;
        EXPECT_TRUE(ShownSafely(run.out));
        EXPECT_TRUE(ShownSafely(run.err));
        const json found = json::parse(Lines(run.out).at(0));
        EXPECT_EQ(found["event"], "found");
        EXPECT_EQ(found["serial"], serial.shown);
    }
}

// A shelf with every hostile serial, and one device without a serial as the
// reference row: each named by its escaped serial, the columns in line.
class HostileShelf : public ::testing::Test {
protected:
    HostileShelf() {
        // The first updates, so that there are lines drawn while it does.
        shelf_ = "pid=0x1001,class=none,rel=0x0203";
        shown_.insert("port:0");
        for (const auto& serial : HostileSerials()) {
            shelf_ += ";rel=0x0144,serial=" + serial.raw;
            shown_.insert(serial.shown);
        }
    }
    std::string shelf_;
    std::set<std::string> shown_;
};

// The column after the label begins where it does on the header's line.
void ExpectTableInLine(const std::string& out, std::size_t devices) {
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GE(lines.size(), devices + 1);
    const std::size_t first = lines.size() - devices - 1;
    ASSERT_EQ(lines[first].rfind("DEVICE", 0), 0u) << out;
    const std::size_t width = DisplayWidth(lines[first].substr(0, lines[first].find("BEFORE")));
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        const std::string& row = lines[i];
        const std::size_t label = row.find("  ");
        const std::size_t next = row.find_first_not_of(' ', label);
        ASSERT_NE(next, std::string::npos) << row;
        EXPECT_EQ(DisplayWidth(row.substr(0, next)), width) << row;
    }
}

TEST_F(HostileShelf, UpdateAllOnAPipeAndInJson) {
    ToolRun run = RunTool({"update", "--all", "--simulate", shelf_});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_TRUE(ShownSafely(run.out));
    EXPECT_TRUE(ShownSafely(run.err));
    for (const auto& serial : HostileSerials()) {
        EXPECT_TRUE(Has(run.out, "\n" + serial.shown + ": FW up to date\n")) << serial.name << "\n" << run.out;
    }
    ExpectTableInLine(run.out, shown_.size());

    // Nothing to download: what is said of each device is said at once.
    const std::string upToDate = "rel=0x0144" + shelf_.substr(shelf_.find(';'));
    run = RunTool({"update", "--all", "--quiet", "--simulate", upToDate});
    EXPECT_EQ(run.code, kExitUpToDate) << run.err;
    EXPECT_TRUE(ShownSafely(run.out));
    ExpectTableInLine(run.out, shown_.size());

    run = RunTool({"update", "--all", "--json", "--simulate", upToDate});
    EXPECT_EQ(run.code, kExitUpToDate) << run.err;
    EXPECT_TRUE(ShownSafely(run.out));
    std::set<std::string> named;
    for (const std::string& line : Lines(run.out)) {
        const json event = json::parse(line);
        if (event.contains("device")) named.insert(event["device"].get<std::string>());
        if (event.contains("serial") && event["serial"].is_string()) {
            EXPECT_EQ(event["serial"], event["device"]) << line;
        }
    }
    EXPECT_EQ(named, shown_);
}

TEST_F(HostileShelf, UpdateAllDrawnOnATerminal) {
    // Wide enough for the longest serial: no line is cut.
    TestConsole console(true, {24, 500});
    const ToolRun run = RunTool({"update", "--all", "--simulate", shelf_}, {&console, nullptr});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    // Our own sequences move the cursor and erase; nothing else may act.
    std::string text = run.out;
    for (const std::string& ours : {std::string("\x1b[K"), "\x1b[" + std::to_string(shown_.size()) + "A"}) {
        for (std::size_t at = text.find(ours); at != std::string::npos; at = text.find(ours, at)) {
            text.erase(at, ours.size());
        }
    }
    EXPECT_TRUE(ShownSafely(text));
    // Each drawn line: the bar begins in the same column.
    std::size_t drawn = 0;
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        const std::string line = text.substr(at + 1, text.find('\n', at) - at - 1);
        const std::size_t bar = line.find("  [");
        ASSERT_NE(bar, std::string::npos) << line;
        EXPECT_EQ(DisplayWidth(line.substr(0, bar)), DisplayWidth(HostileSerials().back().shown)) << line;
        ++drawn;
    }
    EXPECT_GE(drawn, shown_.size());
    ExpectTableInLine(run.out, shown_.size());
}

TEST_F(HostileShelf, StatusAll) {
    ToolRun run = RunTool({"status", "--all", "--simulate", shelf_});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_TRUE(ShownSafely(run.out));
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), shown_.size());
    for (std::size_t i = 0; i < HostileSerials().size(); ++i) {
        EXPECT_EQ(lines[i + 1].rfind(HostileSerials()[i].shown + "  sim:", 0), 0u) << lines[i + 1];
    }

    run = RunTool({"status", "--all", "--json", "--simulate", shelf_});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_TRUE(ShownSafely(run.out));
    const json devices = json::parse(run.out);
    ASSERT_EQ(devices.size(), shown_.size());
    for (std::size_t i = 0; i < HostileSerials().size(); ++i) {
        EXPECT_EQ(devices[i + 1]["serial"], HostileSerials()[i].shown);
        EXPECT_EQ(devices[i + 1]["device"], HostileSerials()[i].shown);
    }
}

}  // namespace
}  // namespace tolv::cli
