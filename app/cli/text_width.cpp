/*
 * Measures, cuts and pads UTF-8 text by terminal columns. The public functions work from one loop
 * idea: Decode yields a code point and its byte length, Columns looks the code point up in the
 * range tables, and the position moves on by that length. Nothing is kept between calls.
 */
#include "app/cli/text_width.h"

#include <cstdint>

namespace tolv::cli {

namespace {

struct Range {
    char32_t first, last;
};

// Marks drawn on the character before them, and the invisible joiners and
// variation selectors.
constexpr Range kZeroWidth[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};

// East Asian wide and full-width characters, and the emoji blocks.
constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                           {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},
                           {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                           {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

// Both ends of a range belong to it; the scan is linear, so the tables need no order.
bool In(const Range* begin, const Range* end, char32_t c) {
    for (const Range* r = begin; r != end; ++r) {
        if (c >= r->first && c <= r->last) return true;
    }
    return false;
}

// The character at `at`: its code point and how many bytes it takes. A byte
// that starts no valid sequence is a character of one byte.
char32_t Decode(const std::string& text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t need = 0;
    char32_t c = lead;
    // Continuation bytes, C0, C1 and F5 upwards match no branch, keep need at 0 and are taken as
    // single bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
    }
    // The sequence's last byte sits at at + need, so this also catches text that ends
    // mid-character, before any read past the end.
    if (need == 0 || at + need >= text.size()) {
        length = 1;
        return lead;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            length = 1;
            // Only the lead is consumed, so decoding resumes at the very next byte. A raw byte is
            // below 0x0300, where the tables begin, and so counts as one column.
            return lead;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    length = need + 1;
    return c;
}

std::size_t Columns(char32_t c) {
    if (In(std::begin(kZeroWidth), std::end(kZeroWidth), c)) return 0;
    if (In(std::begin(kWide), std::end(kWide), c)) return 2;
    return 1;
}

}  // namespace

std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        width += Columns(Decode(text, at, length));
        at += length;
    }
    return width;
}

std::string CutToColumns(const std::string& text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 1;
        const std::size_t w = Columns(Decode(text, at, length));
        // The result may be narrower than asked: two wide characters cut to 3 columns leave one,
        // taking 2. Combining marks after the last character that fits add 0 and stay with it.
        if (width + w > columns) break;
        width += w;
        at += length;
    }
    return text.substr(0, at);
}

std::string PadToColumns(const std::string& text, std::size_t columns) {
    const std::size_t width = DisplayWidth(text);
    // The comparison comes first because columns - width is unsigned and would wrap for a wider
    // text.
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace tolv::cli
