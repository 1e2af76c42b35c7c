#include "session/tile_style.h"

#include <algorithm>
#include <numeric>

namespace tolv {

TilePaint TilePaintOf(TileColour colour) {
    constexpr Rgb kText{0x10, 0x10, 0x10};
    switch (colour) {
        case TileColour::Grey: return {{0xE0, 0xE0, 0xE0}, kText};
        case TileColour::Blue: return {{0xB8, 0xD8, 0xFF}, kText};
        case TileColour::Amber: return {{0xFF, 0xD8, 0x80}, kText};
        case TileColour::Green: return {{0xA8, 0xE6, 0xA8}, kText};
        case TileColour::Red: return {{0xFF, 0xA8, 0xA8}, kText};
        case TileColour::Purple: return {{0xD8, 0xB8, 0xF0}, kText};
    }
    return {{0xE0, 0xE0, 0xE0}, kText};
}

PagePaint StationPagePaint() {
    return {{0xF0, 0xF0, 0xF0}, {0x10, 0x10, 0x10}, {0xB0, 0x00, 0x00}, {0x60, 0x60, 0x60}};
}

TileWording WordingOf(const Tile& tile) {
    TileWording w;
    w.location = tile.location;
    w.serial = tile.serial;
    w.symbol = SymbolOf(tile.look);
    w.word = tile.word;
    w.versions = VersionsText(tile);
    w.message = tile.message;
    w.bar = tile.percent >= 0;
    w.percent = std::clamp(tile.percent, 0, 100);
    return w;
}

std::string StationTitle(const BoardHeader& header) { return "Station " + header.name; }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Two numbers: by value (their digits without leading zeros,
            // the shorter the smaller), then the one with fewer zeros first.
            std::size_t iEnd = i, jEnd = j;
            while (iEnd < a.size() && IsDigit(a[iEnd])) ++iEnd;
            while (jEnd < b.size() && IsDigit(b[jEnd])) ++jEnd;
            std::size_t iStart = i, jStart = j;
            while (iStart + 1 < iEnd && a[iStart] == '0') ++iStart;
            while (jStart + 1 < jEnd && b[jStart] == '0') ++jStart;
            const std::size_t iLength = iEnd - iStart, jLength = jEnd - jStart;
            if (iLength != jLength) return iLength < jLength;
            const int digits = a.compare(iStart, iLength, b, jStart, jLength);
            if (digits != 0) return digits < 0;
            if (iEnd - i != jEnd - j) return iEnd - i < jEnd - j;
            i = iEnd;
            j = jEnd;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::size_t> DisplayOrder(const std::vector<Tile>& tiles, bool portsGiven) {
    std::vector<std::size_t> order(tiles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!portsGiven) {
        // Stable: two tiles of one location (a device without one, known by
        // its name) keep the order they came in.
        std::stable_sort(order.begin(), order.end(), [&tiles](std::size_t x, std::size_t y) {
            return NaturalLess(tiles[x].location, tiles[y].location);
        });
    }
    return order;
}

}  // namespace tolv
