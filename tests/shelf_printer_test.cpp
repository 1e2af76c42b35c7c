// The lines `update --all` draws in place on a terminal: they must be found
// again by the redraw whatever the person does to the window, and line up in
// columns a person sees, whatever characters a serial number has.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cli/shelf_printer.h"
#include "session/text_width.h"

namespace tolv::cli {
namespace {

TEST(TextWidth, ColumnsAPersonSees) {
    struct Case {
        const char* text;
        std::size_t width;
    } const cases[] = {
        {"", 0},
        {"TV-0042", 7},
        {"TV-\xC3\xBC", 4},                   // ü, two bytes
        {"e\xCC\x81", 1},                     // e and a combining acute accent
        {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},      // two CJK characters, two columns each
        {"\xF0\x9F\x94\x8C!", 3},             // an emoji and a mark
        {"\xF0\x9F\x9A\x80\xE2\x8C\x9A", 4},  // more emoji: two columns each, as terminals draw them
        {"\xFF\xFE", 2},                      // no UTF-8: a column a byte
        {"\xC3", 1},                          // cut short
        {"\\x1B[2J", 7},                      // a device's escaped text: a column a character
        {"TV\\u200B-1", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayWidth(c.text), c.width);
    }
    // Cut by columns, never inside a character.
    EXPECT_EQ(CutToColumns("ab\xE6\x9D\xB1"
                           "c",
                           3),
              "ab");
    EXPECT_EQ(CutToColumns("ab\xE6\x9D\xB1"
                           "c",
                           4),
              "ab\xE6\x9D\xB1");
    EXPECT_EQ(CutToColumns("\xC3\xBC\xC3\xBC", 1), "\xC3\xBC");
    // A cut through an escaped form would read as another one.
    EXPECT_EQ(CutToColumns("ab\\u200Bc", 5), "ab");
    EXPECT_EQ(CutToColumns("ab\\u200Bc", 8), "ab\\u200B");
    EXPECT_EQ(CutToColumns("\\x1B[2J", 3), "");
    EXPECT_EQ(PadToColumns("\xC3\xBC", 3), "\xC3\xBC  ");
    EXPECT_EQ(PadToColumns("wider", 2), "wider");
}

// A terminal as far as the redraw needs one: the lines below the cursor's
// row that the last drawing left, and every line drawn in place.
struct Drawn {
    std::vector<std::string> lines;   // between "\r" and "\x1b[K"
    std::vector<std::size_t> climbs;  // each "\x1b[NA"
};

Drawn Parse(const std::string& out) {
    Drawn drawn;
    for (std::size_t at = 0; at < out.size(); ++at) {
        if (out.compare(at, 2, "\x1b[") == 0) {
            std::size_t end = at + 2;
            while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
            if (end < out.size() && out[end] == 'A')
                drawn.climbs.push_back(std::stoul(out.substr(at + 2, end - at - 2)));
            at = end;
        } else if (out[at] == '\r') {
            const std::size_t end = out.find("\x1b[K", at);
            if (end != std::string::npos && out.find('\n', at) > end) {
                drawn.lines.push_back(out.substr(at + 1, end - at - 1));
            }
        }
    }
    return drawn;
}

struct Step {
    enum Kind { Progress, Resize } kind;
    int percent = 0;
    TerminalSize size;
};

// The window is resized while three devices download: a drawing made for
// one size is never climbed over at another, every drawn line fits the
// window it was drawn for, and a window too low for the lines gives the
// devices a line per event until it is tall enough again.
TEST(ShelfPrinter, FollowsTheWindowAsItIsResized) {
    struct Case {
        const char* name;
        TerminalSize first;
        TerminalSize then;
        bool drawnAfter;  // lines drawn in place after the resize
    } const cases[] = {
        {"smaller", {20, 60}, {8, 30}, true},      {"narrower than a line", {20, 80}, {20, 12}, true},
        {"wider", {8, 30}, {20, 100}, true},       {"lower than the devices", {20, 60}, {3, 60}, false},
        {"taller again", {3, 60}, {20, 60}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalSize size = c.first;
        std::ostringstream out, err;
        ShelfPrinter printer(out, err, {OutputMode::Plain, true, [&size] { return size; }, false});
        printer.SetDevices({"1-1", "TV-\xC3\xBC", "\xE6\x9D\xB1-7"});
        for (std::size_t d = 0; d < 3; ++d) printer.Line(d, "Downloading...");
        for (int percent = 10; percent <= 40; percent += 10) {
            for (std::size_t d = 0; d < 3; ++d) printer.Progress(d, percent, 0, 0);
            printer.Flush(true);
        }
        const std::string before = out.str();
        size = c.then;
        for (int percent = 50; percent <= 100; percent += 10) {
            for (std::size_t d = 0; d < 3; ++d) printer.Progress(d, percent, 0, 0);
            printer.Flush(true);
        }
        const std::string after = out.str().substr(before.size());

        const Drawn old = Parse(before);
        const Drawn now = Parse(after);
        const bool drawnBefore = c.first.rows > 3;
        EXPECT_EQ(!old.lines.empty(), drawnBefore);
        for (const std::string& line : old.lines) EXPECT_LT(DisplayWidth(line), c.first.columns) << line;
        for (const std::string& line : now.lines) EXPECT_LT(DisplayWidth(line), c.then.columns) << line;
        EXPECT_EQ(!now.lines.empty(), c.drawnAfter) << after;
        // The first drawing after the resize starts below the old one: the
        // old one may have been wrapped or cut by the terminal.
        if (c.drawnAfter) {
            ASSERT_FALSE(now.lines.empty());
            EXPECT_FALSE(after.rfind("\x1b[", 0) == 0) << after;
            for (std::size_t climb : now.climbs) EXPECT_EQ(climb, 3u);
            EXPECT_EQ(now.climbs.size(), now.lines.size() / 3 - 1) << after;
        } else {
            EXPECT_EQ(after.find("\x1b["), std::string::npos) << after;
            EXPECT_NE(after.find("TV-\xC3\xBC: Progress: 100%"), std::string::npos) << after;
            // The tenths that passed while the lines were drawn are not told again.
            EXPECT_EQ(after.find("Progress: 40%"), std::string::npos) << after;
        }
    }
}

TEST(ShelfPrinter, ColumnsLineUpWhateverTheLabelsCharacters) {
    std::ostringstream out, err;
    ShelfPrinter printer(out, err, {OutputMode::Plain, true, [] { return TerminalSize{24, 200}; }, false});
    const std::vector<std::string> labels = {"TV-1", "TV-\xC3\xBC\xC3\xBC\xC3\xBC", "\xE6\x9D\xB1\xE4\xBA\xAC"};
    printer.SetDevices(labels);
    for (std::size_t d = 0; d < labels.size(); ++d) printer.Progress(d, 50, 0, 0);
    printer.Flush(true);
    const Drawn drawn = Parse(out.str());
    ASSERT_EQ(drawn.lines.size(), 3u);
    for (const std::string& line : drawn.lines) {
        // The bar starts in the same column on every line.
        const std::size_t bar = line.find('[');
        ASSERT_NE(bar, std::string::npos);
        EXPECT_EQ(DisplayWidth(line.substr(0, bar)), 8u) << line;
    }

    std::ostringstream table;
    PrintTable(labels,
               {{Outcome::Updated, 0x0203, 0x0205, ""},
                {Outcome::UpToDate, 0x0144, 0x0144, ""},
                {Outcome::Failed, 0x0203, 0x0203, "x"}},
               table);
    std::istringstream rows(table.str());
    for (std::string row; std::getline(rows, row);) {
        // The column after the label starts at the same place on every row.
        const std::size_t next = row.find_first_not_of(' ', row.find("  "));
        EXPECT_EQ(DisplayWidth(row.substr(0, next)), 8u) << row;
    }
}

}  // namespace
}  // namespace tolv::cli
