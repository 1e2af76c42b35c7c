// The station's window on plain Win32: a tile per port that an operator
// reads from across the bench, and a header with the station's name, the
// counts, the ledger and the time running.
//
// The window only draws what the board says. A 100 ms timer reads the
// board's copy of the tiles and redraws the tiles whose revision changed, so
// a tile is redrawn at most ten times a second and the window never waits
// for a device: the station runs on a thread of its own (DeviceRunner).
//
// Every tile is a child window whose text is what a screen reader says for
// it ("Port port:1, serial X: updated from 1.37 to 1.44"); inside it, one
// static control per part (location, serial, versions, symbol, word,
// message) and a progress bar, in the rows and colours of
// session/tile_style.h, as the Qt window has them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "session/device_runner.h"
#include "session/station_board.h"
#include "session/tile_style.h"
#include "ui/win32/win32_window_host.h"

namespace tolv::win {

inline constexpr const wchar_t* kStationCaption = L"Tolv_station";
inline constexpr const wchar_t* kStationWindowClass = L"TolvStationWindow";
inline constexpr const wchar_t* kStationTileClass = L"TolvStationTile";

// The header's controls, children of the window.
inline constexpr int kHeaderNameId = 100;
inline constexpr int kHeaderCountsId = 101;
inline constexpr int kHeaderLedgerId = 102;
inline constexpr int kHeaderRunningId = 103;
// Tile N (from 0, in the board's order) is the window's child kFirstTileId + N.
inline constexpr int kFirstTileId = 1000;
// The controls inside a tile.
inline constexpr int kTileLocationId = 1;
inline constexpr int kTileSerialId = 2;
inline constexpr int kTileVersionsId = 3;
inline constexpr int kTileSymbolId = 4;
inline constexpr int kTileWordId = 5;
inline constexpr int kTileMessageId = 6;
inline constexpr int kTileBarId = 7;

inline constexpr unsigned kBoardTimerId = 1;
inline constexpr unsigned kBoardPeriodMs = 100;

// What the tile's own window says: AccessibleName + ": " + AccessibleDescription.
std::string TileText(const Tile& tile);

struct TilePaint {
    COLORREF background;
    COLORREF text;
};
// The shared palette (TilePaintOf) as GDI colours.
TilePaint PaintOf(TileColour colour);

// Where a tile's parts stand in a tile of `width` × `height` pixels.
struct TileBoxes {
    RECT location, serial, symbol, word, versions, bar, message;
};
TileBoxes TileBoxesFor(int width, int height);

// The size (pixels) of the message's font in a tile of that height: the
// tile's own, or smaller, down to a floor, until `text` fits `box` whole.
int MessagePixels(HDC dc, const std::wstring& text, const RECT& box, int tileHeight);
HFONT MakeTileFont(int pixels, bool bold);

class StationWindow {
public:
    // `portsGiven`: the station serves the ports it was given (--port), and
    // the tiles stand in their order; otherwise in the order of their
    // locations.
    StationWindow(HINSTANCE instance, std::wstring appName, DeviceRunner& run, bool portsGiven,
                  SessionEndBlock sessionEndBlock = SystemSessionEndBlock());
    ~StationWindow();
    StationWindow(const StationWindow&) = delete;
    StationWindow& operator=(const StationWindow&) = delete;

    // Makes and shows the window and runs its messages until it has closed
    // and the station has ended. False when no window could be made.
    bool Run(int show);

private:
    struct TileView {
        HWND window = nullptr;
        HWND location = nullptr, serial = nullptr, versions = nullptr, symbol = nullptr, word = nullptr,
             message = nullptr, bar = nullptr;
        std::uint64_t revision = 0;
        bool drawn = false;
        TileLook look = TileLook::Empty;
        HBRUSH brush = nullptr;
        HBRUSH frame = nullptr;  // the window's
        TilePaint paint{};
        bool barShown = true;
        std::wstring messageText;  // to fit its font to
        int messagePixels = 0;
        HFONT messageFont = nullptr;  // its own: made to fit its text
    };

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK TileProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Create();
    void OnTimer();
    void AddTile();
    void ShowTile(TileView& view, const Tile& tile);
    void FitMessage(TileView& view);
    void ShowHeader();
    void Layout();
    void MakeFonts(int tileWidth, int tileHeight);
    void FreeFonts();
    void AskToClose();
    void HoldSessionEnd(bool hold);

    const HINSTANCE instance_;
    const std::wstring appName_;
    DeviceRunner& run_;
    const bool portsGiven_;
    const SessionEndBlock sessionEndBlock_;
    HWND window_ = nullptr;
    HWND name_ = nullptr, counts_ = nullptr, ledger_ = nullptr, running_ = nullptr;
    // A deque: a view's address, kept by its tile's window, stays put as
    // tiles are added.
    std::deque<TileView> tiles_;
    std::vector<std::size_t> order_;  // indices into tiles_, as they stand
    int tileWidth_ = 0, tileHeight_ = 0;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HBRUSH pageBrush_ = nullptr;
    HBRUSH frameBrush_ = nullptr;
    HFONT headerBig_ = nullptr, headerSmall_ = nullptr;
    HFONT location_ = nullptr, line_ = nullptr, symbol_ = nullptr, word_ = nullptr;
    int fontsFor_ = 0;                // the tile height the tiles' fonts were made for
    bool asking_ = false;             // the close question is open
    bool questionTakenDown_ = false;  // the timer closed it: no download was left
    bool closing_ = false;            // the station was asked to stop; the window closes once it has ended
    bool sessionHeld_ = false;
    bool ledgerShownBroken_ = false;  // the ledger's line is red
};

}  // namespace tolv::win
