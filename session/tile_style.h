// How a station's tile looks, whatever draws it: its colours, what each of
// its lines says, where the lines stand, and the order the tiles stand in.
// The Qt window and the Win32 window both draw from here, so that an
// operator who knows one knows the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/station_board.h"

namespace tolv {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb& a, const Rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
    friend bool operator!=(const Rgb& a, const Rgb& b) { return !(a == b); }
};

// A tile in a state's colour: light, with dark text, each colour told
// apart from the others and from the page (the state's word and symbol say
// it too).
struct TilePaint {
    Rgb background;
    Rgb text;
};
TilePaint TilePaintOf(TileColour colour);

// The page around the tiles and the header on it.
struct PagePaint {
    Rgb background;
    Rgb text;
    Rgb trouble;  // the ledger's line once a record could not be written
    Rgb frame;    // the line around a tile
};
PagePaint StationPagePaint();

// The parts of a tile, and the rows they stand in, top to bottom:
//   location (left, bold)      serial (right)
//   symbol  word (the state, large)
//   versions ("2.03 → 2.05")
//   bar (only while the tile has one)
//   message (a failure's words, whole; on an empty tile, the last result)
enum class TilePart { Location, Serial, Symbol, Word, Versions, Bar, Message };

struct TileRow {
    TilePart parts[2];
    int partCount;
    // Of the tile's height, for a window that places the rows itself; the
    // message takes what is left.
    int heightPercent;
};
inline constexpr TileRow kTileRows[] = {
    {{TilePart::Location, TilePart::Serial}, 2, 17},   {{TilePart::Symbol, TilePart::Word}, 2, 27},
    {{TilePart::Versions, TilePart::Versions}, 1, 13}, {{TilePart::Bar, TilePart::Bar}, 1, 8},
    {{TilePart::Message, TilePart::Message}, 1, 0},
};

// The text sizes, in points, on the bench's screen (16 tiles on 1366×768, a
// tile about 330 × 160 pixels); a window whose tiles are another size may
// scale them by the tile's height.
struct TileTextSizes {
    int word = 20;
    int symbol = 26;
    int location = 15;
    int detail = 12;       // serial, versions, message
    int tileHeight = 160;  // the height in pixels these are for
};
inline constexpr TileTextSizes kTileTextSizes{};

// What each part of a tile says.
struct TileWording {
    std::string location;  // "1-2"
    std::string serial;    // "TV-0042", empty when none
    std::string symbol;    // SymbolOf
    std::string word;      // "Downloading 42 %"
    std::string versions;  // VersionsText
    std::string message;
    bool bar = false;  // the bar is shown
    int percent = 0;   // its value, 0 to 100
};
TileWording WordingOf(const Tile& tile);

// The header's first line: "Station line-3".
std::string StationTitle(const BoardHeader& header);

// Locations in the order a person counts them: runs of digits compare as
// numbers, so "1-2" comes before "1-10" and "port:2" before "port:10"; the
// rest compares as text.
bool NaturalLess(const std::string& a, const std::string& b);

// The order the tiles stand in, left to right and top to bottom, as indices
// into `tiles`. With the ports given (--port), their order; otherwise the
// natural order of their locations, whatever order they were first seen in.
std::vector<std::size_t> DisplayOrder(const std::vector<Tile>& tiles, bool portsGiven);

}  // namespace tolv
