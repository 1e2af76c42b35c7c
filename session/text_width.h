// How many columns of a terminal a UTF-8 text takes. Lines drawn in place
// are cut and padded by what a person sees, not by bytes: a serial number
// with an accent or a CJK character would otherwise shift every column after
// it, or wrap a line the redraw counts as one.
#pragma once

#include <cstddef>
#include <string>

namespace tolv {

// Columns of `text`, counted as the rule for a device's text
// (device/device_text.h) counts them: what it escapes (a combining mark, a
// control, a zero-width character) takes none, an East Asian wide character
// or an emoji two, everything else one (a byte that is no UTF-8 counts as
// one, as terminals show a replacement for it). A device's text, escaped,
// takes exactly the columns a terminal gives it.
std::size_t DisplayWidth(const std::string& text);

// The longest start of `text` that takes at most `columns`, never cut inside
// a character or inside an escaped form (\x1B, \u200B).
std::string CutToColumns(const std::string& text, std::size_t columns);

// `text` followed by spaces up to `columns` (unchanged when it is wider).
std::string PadToColumns(const std::string& text, std::size_t columns);

// Words filled into lines of at most `width` characters (help texts are
// ASCII); a line break in the text only separates words, an empty line (two
// breaks) is kept.
std::string WrapWords(const std::string& text, std::size_t width);

}  // namespace tolv
