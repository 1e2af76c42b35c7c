// Serial numbers a device could give to do harm where they are shown: clear
// the screen, hide or turn around what follows, or be no text at all. Each
// with the form it is shown in everywhere. The scenario language carries
// them (no ',' or ';', no white space at the ends, no '#').
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::test {

struct HostileSerial {
    const char* name;
    std::string raw;    // what the device says
    std::string shown;  // what every output says
};

inline const std::vector<HostileSerial>& HostileSerials() {
    static const std::vector<HostileSerial> serials = {
        {"escape sequences", "\x1b[2J\x1b[HTV-1", "\\x1B[2J\\x1B[HTV-1"},
        {"zero-width space", "TV\xe2\x80\x8b-2", "TV\\u200B-2"},
        {"right-to-left override",
         "\xe2\x80\xae"
         "3-VT",
         "\\u202E3-VT"},
        {"invalid UTF-8", "TV-\xff\xc3-4", "TV-\\xFF\\xC3-4"},
        {"very long", std::string(300, 'S') + "\x1b[31m5\x07", std::string(300, 'S') + "\\x1B[31m5\\x07"},
    };
    return serials;
}

// Whether `text` is UTF-8 a terminal draws as it is: no control but the
// line ends, no C1 control, no bidi or zero-width character, no byte of no
// UTF-8. Written apart from the rule it checks.
inline ::testing::AssertionResult ShownSafely(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n' && b != '\r') || b == 0x7F) {
                return ::testing::AssertionFailure() << "control " << int(b) << " at " << at << " in: " << text;
            }
            ++at;
            continue;
        }
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (length == 0 || at + length > text.size()) {
            return ::testing::AssertionFailure() << "no UTF-8 at " << at << " in: " << text;
        }
        char32_t c = b & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return ::testing::AssertionFailure() << "no UTF-8 at " << at << " in: " << text;
            c = c << 6 | (next & 0x3F);
        }
        if (c <= 0x9F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
            c == 0xFEFF) {
            return ::testing::AssertionFailure() << "U+" << std::hex << unsigned(c) << " at " << at << " in: " << text;
        }
        at += length;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tolv::test
