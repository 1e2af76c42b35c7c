// How many columns of a terminal a UTF-8 text takes. Lines drawn in place
// are cut and padded by what a person sees, not by bytes: a serial number
// with an accent or a CJK character would otherwise shift every column after
// it, or wrap a line the redraw counts as one.
#pragma once

#include <cstddef>
#include <string>

namespace tolv::cli {

// Columns of `text`: a combining mark takes none, an East Asian wide
// character or an emoji two, everything else one (a byte that is no UTF-8
// counts as one, as terminals show a replacement for it).
std::size_t DisplayWidth(const std::string& text);

// The longest start of `text` that takes at most `columns`, never cut inside
// a character.
std::string CutToColumns(const std::string& text, std::size_t columns);

// `text` followed by spaces up to `columns` (unchanged when it is wider).
std::string PadToColumns(const std::string& text, std::size_t columns);

}  // namespace tolv::cli
