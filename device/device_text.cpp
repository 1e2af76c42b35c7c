/*
 * Turns untrusted bytes or UTF-16 units into text that can be shown, and measures such text for
 * layout. Both EscapeDeviceText overloads first work out code points, then hand each to
 * AppendCharacter, which copies it as UTF-8 or writes an escape; input that forms no character
 * bypasses it and is written as hex. Hidden decides both what gets escaped and what Columns counts
 * as zero, so the two agree. No state is kept between calls.
 */
#include "device/device_text.h"

#include <algorithm>
#include <iterator>

#include "device/device_text_tables.h"

namespace tolv {

namespace device_text {
namespace {

// The binary search needs the table sorted by code with no overlapping ranges. With ranges 10-20
// and 30-40, looking up 25 lands on 30-40, whose start lies above 25, so the answer is false.
bool In(const CodeRange* begin, const CodeRange* end, char32_t c) {
    // The first range that ends at or after c.
    const CodeRange* r =
        std::lower_bound(begin, end, c, [](const CodeRange& range, char32_t v) { return range.last < v; });
    return r != end && r->first <= c;
}

bool Hidden(char32_t c) { return In(std::begin(kHidden), std::end(kHidden), c); }

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, char32_t value, int digits) {
    // Takes four bits at a time from the top, keeping leading zeros: 0x200B with 4 digits shifts
    // by 12, 8, 4 and 0 and gives 200B. Bits above the requested digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendByte(std::string& out, unsigned char byte) {
    out += "\\x";
    AppendHex(out, byte, 2);
}

// A code point that is no surrogate: as it is when shown so, else escaped.
void AppendCharacter(std::string& out, char32_t c) {
    if (c == '\\' || c < 0x80) {
        // The backslash is escaped even though it is printable; otherwise a device sending the
        // four characters \x07 would look the same as one sending the control byte 7.
        if (c == '\\' || Hidden(c)) {
            AppendByte(out, static_cast<unsigned char>(c));
        } else {
            out += static_cast<char>(c);
        }
        return;
    }
    if (Hidden(c)) {
        out += c <= 0xFFFF ? "\\u" : "\\U";
        AppendHex(out, c, c <= 0xFFFF ? 4 : 8);
        return;
    }
    // Each branch writes the lead byte and any middle bytes; the final continuation byte is shared
    // below. U+20AC takes the three-byte branch and gives E2 82 AC.
    if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The caller must pass `at` inside the text, since the lead byte is read unchecked. Every failure
// reports length 1, so decoding resumes at the very next byte and nothing after a bad lead is
// swallowed.
Utf8Character DecodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    char32_t c = 0;
    // The second byte's range rules out overlong forms, surrogates and
    // anything past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        // E0 9F BF would decode to 0x7FF, which fits in two bytes, and ED A0 80 to the surrogate
        // 0xD800; the narrowed limits refuse both.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {lead, 1, false};
    }
    // Needs the lead plus `need` more bytes: a three-byte lead with only two bytes left compares 2
    // <= 2 and is refused before anything past the end is read.
    if (text.size() - at <= need) return {lead, 1, false};
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(at + i);
        if (i == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return {lead, 1, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, need + 1, true};
}

std::size_t Columns(char32_t code) {
    // Tested before the wide table, so a code found in both counts as 0.
    if (Hidden(code)) return 0;
    if (In(std::begin(kWide), std::end(kWide), code)) return 2;
    return 1;
}

std::size_t EscapeLengthAt(std::string_view text, std::size_t at) {
    // This test also keeps the later subtraction from wrapping when `at` is at the end of the
    // text.
    if (at + 1 >= text.size() || text[at] != '\\') return 0;
    const char form = text[at + 1];
    const std::size_t digits = form == 'x' ? 2 : form == 'u' ? 4 : form == 'U' ? 8 : 0;
    if (digits == 0 || text.size() - at < 2 + digits) return 0;
    // Lower-case digits are accepted as well, although AppendHex writes upper case only.
    for (std::size_t i = 0; i < digits; ++i) {
        if (!IsHexDigit(text[at + 2 + i])) return 0;
    }
    return 2 + digits;
}

}  // namespace device_text

std::string EscapeDeviceText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const device_text::Utf8Character c = device_text::DecodeAt(bytes, at);
        if (c.valid) {
            device_text::AppendCharacter(out, c.code);
        } else {
            // An invalid character is one byte long, so E2 followed by 'A' comes out as \xE2A: the
            // bad byte escaped, the letter kept.
            device_text::AppendByte(out, static_cast<unsigned char>(bytes[at]));
        }
        at += c.length;
    }
    return out;
}

std::string EscapeDeviceText(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t at = 0; at < units.size(); ++at) {
        const char16_t unit = units[at];
        const bool leading = unit >= 0xD800 && unit <= 0xDBFF;
        const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
        if (leading && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of `at` below skips the second half, which would otherwise be escaped
            // again as a lone one.
            device_text::AppendCharacter(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[at + 1] - 0xDC00));
            ++at;
        } else if (leading || trailing) {
            // Half a pair stands for no character; it is shown as the unit.
            out += "\\u";
            device_text::AppendHex(out, unit, 4);
        } else {
            device_text::AppendCharacter(out, unit);
        }
    }
    return out;
}

}  // namespace tolv
