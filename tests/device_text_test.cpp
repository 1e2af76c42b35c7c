// The one rule a device's text is shown by: what a terminal would act on or
// draw as nothing is written out, what it draws is kept, and no two texts a
// device could send are shown alike.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "device/device_text.h"

namespace tolv {
namespace {

using namespace std::string_literals;

// One row of the UTF-8 table: what the device sends and the exact text expected back. Both are
// std::string rather than a pointer to characters, so a row can hold a NUL in the middle, as
// "a\0b"s does with its three bytes.
struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
};

const Case kUtf8Cases[] = {
    {"nothing", "", ""},
    {"an ordinary serial", "TV-0042", "TV-0042"},
    {"spaces and punctuation", "A b:c/d=e<f>&'\"", "A b:c/d=e<f>&'\""},
    {"the backslash", "A\\B", "A\\x5CB"},
    {"an escaped form written by the device", "\\x1B", "\\x5Cx1B"},
    {"clear the screen", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
    {"a window title and a bell", "\x1b]0:t\x07", "\\x1B]0:t\\x07"},
    {"line ends and tabs", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
    {"NUL", "a\0b"s, "a\\x00b"},
    {"DEL", "a\x7f", "a\\x7F"},
    {"a C1 control (CSI) as a character",
     "\xc2\x9b"
     "2J",
     "\\u009B2J"},
    {"a C1 control as a lone byte",
     "\x9b"
     "2J",
     "\\x9B2J"},
    {"a zero-width space", "TV\xe2\x80\x8b-1", "TV\\u200B-1"},
    {"joiners", "a\xe2\x80\x8c\xe2\x80\x8d", "a\\u200C\\u200D"},
    {"a byte-order mark", "\xef\xbb\xbfTV", "\\uFEFFTV"},
    {"a soft hyphen", "T\xc2\xadV", "T\\u00ADV"},
    {"a right-to-left override",
     "\xe2\x80\xae"
     "1-VT",
     "\\u202E1-VT"},
    {"isolates",
     "\xe2\x81\xa6"
     "a\xe2\x81\xa9",
     "\\u2066a\\u2069"},
    {"the Arabic letter mark", "\xd8\x9c", "\\u061C"},
    {"a line separator",
     "a\xe2\x80\xa8"
     "b",
     "a\\u2028b"},
    {"a combining mark", "e\xcc\x81", "e\\u0301"},
    {"a variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\uFE0F"},
    {"a tag character", "\xf3\xa0\x81\x81", "\\U000E0041"},
    {"a Hangul filler",
     "a\xe3\x85\xa4"
     "b",
     "a\\u3164b"},
    {"a noncharacter", "\xef\xbf\xbf", "\\uFFFF"},
    {"letters with accents", "TV-\xc3\xbc\xc3\xa9", "TV-\xc3\xbc\xc3\xa9"},
    {"CJK", "\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},
    {"an emoji", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},
    {"bytes of no UTF-8", "\xff\xfe", "\\xFF\\xFE"},
    {"a stray continuation byte",
     "a\x80"
     "b",
     "a\\x80b"},
    {"two bytes cut short", "TV\xc3", "TV\\xC3"},
    {"three bytes cut short", "\xe2\x80", "\\xE2\\x80"},
    {"a lead byte before ASCII",
     "\xc3"
     "A",
     "\\xC3A"},
    {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
    {"an overlong slash in three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
    {"an overlong in four bytes", "\xf0\x80\x80\xaf", "\\xF0\\x80\\x80\\xAF"},
    {"a surrogate in UTF-8", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"no lead byte at all", "\xf8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
};

struct Utf16Case {
    const char* name;
    std::u16string units;
    // UTF-8 even though the input is UTF-16: U+00FC is expected as the bytes C3 BC.
    std::string shown;
};

const Utf16Case kUtf16Cases[] = {
    {"an ordinary serial", u"TV-0042", "TV-0042"},
    {"the backslash", u"A\\B", "A\\x5CB"},
    {"clear the screen", u"\x1b[2J", "\\x1B[2J"},
    {"a C1 control", u"\x9b", "\\u009B"},
    {"a right-to-left override",
     u"\u202e"
     u"1-VT",
     "\\u202E1-VT"},
    {"a zero-width space", u"TV\u200b", "TV\\u200B"},
    {"a letter with an accent", u"TV-\u00fc", "TV-\xc3\xbc"},
    {"a pair: an emoji", u"\xd83d\xdd0c", "\xf0\x9f\x94\x8c"},
    {"a pair: a tag character", u"\xdb40\xdc41", "\\U000E0041"},
    {"half a pair, the first",
     u"a\xd83d"
     u"b",
     "a\\uD83Db"},
    {"half a pair, the second", u"a\xdd0c", "a\\uDD0C"},
    {"the halves the wrong way round", u"\xdd0c\xd83d", "\\uDD0C\\uD83D"},
    {"the first half last", u"TV\xd83d", "TV\\uD83D"},
};

// What the shown text must be whatever came: UTF-8 a terminal draws as it
// is, every character taking a column or two.
void ExpectDrawable(const std::string& shown) {
    // The step is the decoded length, added at the end of the body. An empty text passes with
    // nothing to check.
    for (std::size_t at = 0; at < shown.size();) {
        const device_text::Utf8Character c = device_text::DecodeAt(shown, at);
        // Fatal, because the walk cannot go on from a character that did not decode. It leaves
        // only this function, so the calling test still runs its remaining rows.
        ASSERT_TRUE(c.valid) << "at " << at;
        EXPECT_GT(device_text::Columns(c.code), 0u) << "U+" << std::hex << unsigned(c.code);
        at += c.length;
    }
}

TEST(DeviceText, ShownAsATerminalDrawsItAndNoTwoAlike) {
    std::set<std::string> shown;
    for (const Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const std::string got = EscapeDeviceText(c.bytes);
        EXPECT_EQ(got, c.shown);
        ExpectDrawable(got);
        // The insert fails if an earlier row gave the same text. This is why the backslash is
        // escaped too: otherwise the four typed characters \x1B would be shown just like a real
        // ESC byte.
        EXPECT_TRUE(shown.insert(got).second) << "shown as another case is: " << got;
    }
    for (const Utf16Case& c : kUtf16Cases) {
        SCOPED_TRACE(std::string("UTF-16: ") + c.name);
        const std::string got = EscapeDeviceText(std::u16string_view(c.units));
        EXPECT_EQ(got, c.shown);
        // No insert into the set here: "TV-0042" is in both tables and would be reported as a
        // clash.
        ExpectDrawable(got);
    }
    // Every printable ASCII character but the backslash stays itself.
    for (char c = 0x20; c < 0x7F; ++c) {
        // The backslash starts every escaped form and is itself expected as \x5C, as the tables
        // check.
        if (c == '\\') continue;
        EXPECT_EQ(EscapeDeviceText(std::string(1, c)), std::string(1, c));
    }
}

TEST(DeviceText, EscapedFormsAreFoundWhole) {
    struct {
        const char* text;
        std::size_t at;
        std::size_t length;
    } const cases[] = {
        {"\\x1B[2J", 0, 4}, {"a\\u200Bb", 1, 6}, {"\\U000E0041", 0, 10},  {"\\x1", 0, 0},     {"\\u20", 0, 0},
        {"\\xZZ", 0, 0},    {"\\", 0, 0},        {"USB\\VID_F055", 3, 0}, {"\\x1B[2J", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(device_text::EscapeLengthAt(c.text, c.at), c.length);
    }
}

}  // namespace
}  // namespace tolv
