// The station window as an operator and a screen reader meet it, under Wine
// on a virtual 1366x768 display: Tolv_station_demo.exe is started on
// simulated devices, its window found by its caption, and every tile read
// back through the window tree only (each tile's own text, its word, symbol
// and lines, its progress bar). Screenshots go to SHOTDIR/station-*.bmp.
//
// usage: win32_station_gui_tests [gtest options] BINDIR SHOTDIR
#include <windows.h>

#include <commctrl.h>
#include <mmsystem.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/win32/station_args.h"
#include "device/windows/win_text.h"
#include "gui_support.h"
#include "tolv_config.h"
#include "app/win32/station_window.h"

namespace {

using namespace tolv::guitest;
namespace win = tolv::win;

std::wstring StationDemo() { return g_binDir + L"\\Tolv_station_demo.exe"; }
std::wstring Station() { return g_binDir + L"\\Tolv_station.exe"; }

// A file in a fresh folder of the test's own; removed with the folder.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"tolv-station-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path_), ignored);
    }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

std::vector<std::string> Lines(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A tile as the window tree has it.
struct TileRead {
    std::string text;  // the tile window's own: what a screen reader says
    std::string location, serial, versions, symbol, word, message;
    int bar = -1;

    std::string Describe() const {
        return "[" + text + "] location \"" + location + "\" serial \"" + serial + "\" versions \"" + versions +
               "\" symbol \"" + symbol + "\" word \"" + word + "\" message \"" + message + "\" bar " +
               std::to_string(bar);
    }
};

struct StationRead {
    bool answered = false;
    std::string name, counts, ledger, running;
    std::vector<TileRead> tiles;

    std::string Describe() const {
        std::string text = "header \"" + name + "\" | \"" + counts + "\" | \"" + ledger + "\" | \"" + running + "\"";
        for (std::size_t i = 0; i < tiles.size(); ++i)
            text += "\n  tile " + std::to_string(i) + ": " + tiles[i].Describe();
        return answered ? text : "(the window does not answer)";
    }
};

std::string Text(HWND parent, int id) { return Utf8(WindowText(GetDlgItem(parent, id))); }

// One tile; an empty reading (bar -1) when there is no such tile. A
// message across processes is slow under Wine on a busy machine (a reading
// of all 16 tiles has taken most of a second): a wait for a state that
// lasts a moment reads only the tile it is about.
TileRead ReadTile(HWND window, int index) {
    TileRead t;
    const HWND tile = GetDlgItem(window, win::kFirstTileId + index);
    if (tile == nullptr) return t;
    t.text = Utf8(WindowText(tile));
    t.location = Text(tile, win::kTileLocationId);
    t.serial = Text(tile, win::kTileSerialId);
    t.versions = Text(tile, win::kTileVersionsId);
    t.symbol = Text(tile, win::kTileSymbolId);
    t.word = Text(tile, win::kTileWordId);
    t.message = Text(tile, win::kTileMessageId);
    DWORD_PTR position = 0;
    if (SendMessageTimeoutW(GetDlgItem(tile, win::kTileBarId), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &position)) {
        t.bar = static_cast<int>(position);
    }
    return t;
}

StationRead ReadStation(HWND window) {
    StationRead read;
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored)) return read;
    read.answered = true;
    read.name = Text(window, win::kHeaderNameId);
    read.counts = Text(window, win::kHeaderCountsId);
    read.ledger = Text(window, win::kHeaderLedgerId);
    read.running = Text(window, win::kHeaderRunningId);
    for (int i = 0; GetDlgItem(window, win::kFirstTileId + i) != nullptr; ++i)
        read.tiles.push_back(ReadTile(window, i));
    return read;
}

// Reads the window until done says so or time runs out; the last reading
// is left in seen either way.
bool WaitForStation(HWND window, const std::function<bool(const StationRead&)>& done, DWORD timeoutMs,
                    StationRead& seen) {
    const double end = NowMs() + timeoutMs;
    do {
        seen = ReadStation(window);
        if (seen.answered && done(seen)) return true;
        Sleep(10);
    } while (NowMs() < end);
    return false;
}

// The same for one tile.
bool WaitForTile(HWND window, int index, const std::function<bool(const TileRead&)>& done, DWORD timeoutMs,
                 TileRead& seen) {
    const double end = NowMs() + timeoutMs;
    do {
        seen = ReadTile(window, index);
        if (done(seen)) return true;
        Sleep(5);
    } while (NowMs() < end);
    return false;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The brief's bench: on 16 ports, a device updated, one up to date, one that
// fails at a block, one pulled out in the middle of its download, one
// re-plugged after its update, and two that answer to the same serial.
const std::wstring kBench =
    L"pid=0x1001,class=none,rel=0x0203,port=0,serial=READY;"
    L"pid=0x1001,class=none,rel=0x0205,port=1,serial=CURRENT,at=200;"
    L"pid=0x1001,class=none,rel=0x0203,port=2,serial=FAILS,fail=5:5;"
    L"pid=0x1001,class=none,rel=0x0203,port=3,serial=PULLED,at=300,leave=900;"
    L"pid=0x1001,class=none,rel=0x0203,port=4,serial=AGAIN,leave=4500,repeat=2:5000;"
    L"pid=0x1001,class=none,rel=0x0203,port=5,serial=TWIN;"
    L"pid=0x1001,class=none,rel=0x0203,port=6,serial=TWIN";

std::wstring SixteenPorts() {
    std::wstring ports;
    for (int i = 0; i < 16; ++i) ports += L" --port port:" + std::to_wstring(i);
    return ports;
}

// A tile's colour on the screen: just inside its corner, where no line is,
// and at the right end of its location's line, which stands on the tile
// but is a control of its own (the port's name is short). CLR_INVALID when
// the two differ: a line left in an earlier state's colour.
COLORREF TileColourOnScreen(HWND window, int index) {
    const HWND tile = GetDlgItem(window, win::kFirstTileId + index);
    RECT line{};
    GetWindowRect(GetDlgItem(tile, win::kTileLocationId), &line);
    POINT corner{2, 2};
    ClientToScreen(tile, &corner);
    const HDC screen = GetDC(nullptr);
    const COLORREF colour = GetPixel(screen, corner.x, corner.y);
    const COLORREF lineColour = GetPixel(screen, line.right - 3, line.top + 3);
    ReleaseDC(nullptr, screen);
    return colour == lineColour ? colour : CLR_INVALID;
}

COLORREF Background(tolv::TileColour colour) { return win::PaintOf(colour).background; }

// The locations of the tiles as they stand on the screen, left to right and
// top to bottom.
std::vector<std::string> StandingOrder(HWND window) {
    struct Standing {
        RECT rect;
        std::string location;
    };
    std::vector<Standing> tiles;
    for (int i = 0;; ++i) {
        const HWND tile = GetDlgItem(window, win::kFirstTileId + i);
        if (tile == nullptr) break;
        Standing standing{};
        GetWindowRect(tile, &standing.rect);
        standing.location = Text(tile, win::kTileLocationId);
        tiles.push_back(standing);
    }
    std::sort(tiles.begin(), tiles.end(), [](const Standing& a, const Standing& b) {
        return a.rect.top != b.rect.top ? a.rect.top < b.rect.top : a.rect.left < b.rect.left;
    });
    std::vector<std::string> locations;
    for (const Standing& tile : tiles) locations.push_back(tile.location);
    return locations;
}

// The ledger line of a device's n-th insertion (from 0); empty when none.
std::string Record(const std::vector<std::string>& lines, const std::string& serial, std::size_t n = 0) {
    for (const std::string& line : lines) {
        if (Contains(line, "\"serial\":\"" + serial + "\"") && n-- == 0) return line;
    }
    return {};
}

TEST(StationArgs, TakesTheCommandLinesOptionsAndNamesWhatIsWrong) {
    struct Case {
        std::vector<std::wstring> arguments;
        bool demo;
        std::string problem;  // empty: accepted
    } cases[] = {
        {{L"--ledger", L"a.jsonl", L"--port", L"1-2", L"--port=1-3", L"--name", L"bench-7", L"--jobs", L"2",
          L"--reboot-timeout=2.5"},
         false,
         ""},
        {{L"--simulate", L"rel=0x0137"}, true, ""},
        {{L"--simulate", L"rel=0x0137"}, false, "unknown argument: --simulate"},
        {{L"extra"}, false, "unknown argument: extra"},
        {{L"--ledger"}, false, "--ledger needs a value"},
        {{L"--ledger="}, false, "--ledger needs a file name"},
        {{L"--port", L""}, false, "--port needs a location, as `tolv-update list` shows it"},
        {{L"--jobs", L"0"}, false, "--jobs must be a whole number from 1 to 1000, got '0'"},
        {{L"--jobs", L"1001"}, false, "--jobs must be a whole number from 1 to 1000, got '1001'"},
        {{L"--jobs=2x"}, false, "--jobs must be a whole number from 1 to 1000, got '2x'"},
        {{L"--reboot-timeout", L"-1"}, false, "--reboot-timeout must be a number of seconds from 0 to 86400, got '-1'"},
        {{L"--reboot-timeout", L"soon"},
         false,
         "--reboot-timeout must be a number of seconds from 0 to 86400, got 'soon'"},
        {{L"--simulate="}, true, "--simulate needs a scenario"},
        {{L"--help=yes"}, false, "--help takes no value"},
        {{L"--port", L"1-2", L"--port=1-2"}, false, "--port names the location 1-2 twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.arguments.front()) + (c.arguments.size() > 1 ? " " + Utf8(c.arguments[1]) : ""));
        win::StationArgs args;
        const tolv::Status parsed = win::ParseStationArgs(c.arguments, c.demo, args);
        EXPECT_EQ(parsed ? std::string() : parsed.Err().text, c.problem);
    }

    win::StationArgs args;
    ASSERT_TRUE(win::ParseStationArgs(cases[0].arguments, false, args));
    EXPECT_EQ(args.settings.ledger, "a.jsonl");
    EXPECT_EQ(args.settings.ports, (std::vector<std::string>{"1-2", "1-3"}));
    EXPECT_EQ(args.settings.name, "bench-7");
    EXPECT_EQ(args.settings.jobs, 2u);
    EXPECT_EQ(args.settings.rebootTimeoutSeconds, 2.5);
    EXPECT_FALSE(args.help || args.version);

    win::StationArgs defaults;
    ASSERT_TRUE(win::ParseStationArgs({L"--help", L"--version"}, false, defaults));
    EXPECT_TRUE(defaults.help && defaults.version);
    EXPECT_EQ(defaults.settings.jobs, 0u) << "no limit unless asked";
    EXPECT_EQ(defaults.settings.rebootTimeoutSeconds, 30);
    EXPECT_TRUE(defaults.settings.ledger.empty() && defaults.settings.ports.empty() && defaults.settings.name.empty());
}

// The shared palette, and a tile's message whole however long it is: in
// the tiles of the bench's screen (16 on 1366x768) and in larger ones, the
// message's font is chosen so that the longest messages fit their box.
TEST(StationTiles, DrawInTheSharedPaletteAndKeepTheirMessagesWhole) {
    for (const tolv::TileColour colour : {tolv::TileColour::Grey, tolv::TileColour::Blue, tolv::TileColour::Amber,
                                          tolv::TileColour::Green, tolv::TileColour::Red, tolv::TileColour::Purple}) {
        const tolv::TilePaint shared = tolv::TilePaintOf(colour);
        EXPECT_EQ(win::PaintOf(colour).background, RGB(shared.background.r, shared.background.g, shared.background.b));
        EXPECT_EQ(win::PaintOf(colour).text, RGB(shared.text.r, shared.text.g, shared.text.b));
    }
    const std::wstring messages[] = {
        L"more than one device answers to 'TV-0047' (sim:6, sim:7): which is which cannot be told; update each by "
        L"its location (--device)",
        L"Programming failure, Device reports 5 error",
        L"the device went away during the download",
        L"failed (05:43:13 UTC)",
    };
    const SIZE tiles[] = {{331, 157}, {440, 209}, {660, 314}};
    const HDC dc = GetDC(nullptr);
    for (const SIZE& size : tiles) {
        const win::TileBoxes boxes = win::TileBoxesFor(size.cx, size.cy);
        // The rows stand one under the other, inside the tile.
        EXPECT_LE(boxes.location.bottom, boxes.word.top);
        EXPECT_LE(boxes.word.bottom, boxes.versions.top);
        EXPECT_LE(boxes.versions.bottom, boxes.bar.top);
        EXPECT_LE(boxes.bar.bottom, boxes.message.top);
        EXPECT_LT(boxes.message.top, boxes.message.bottom);
        EXPECT_LE(boxes.message.bottom, size.cy);
        EXPECT_LE(boxes.serial.right, size.cx);
        for (const std::wstring& message : messages) {
            SCOPED_TRACE(std::to_string(size.cx) + "x" + std::to_string(size.cy) + ": " + Utf8(message));
            const int pixels = win::MessagePixels(dc, message, boxes.message, size.cy);
            const HFONT font = win::MakeTileFont(pixels, false);
            const HGDIOBJ old = SelectObject(dc, font);
            RECT need{0, 0, boxes.message.right - boxes.message.left, 0};
            DrawTextW(dc, message.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
            SelectObject(dc, old);
            DeleteObject(font);
            EXPECT_LE(need.bottom - need.top, boxes.message.bottom - boxes.message.top) << pixels << " px";
            EXPECT_GE(pixels, 9);
        }
    }
    ReleaseDC(nullptr, dc);
}

// Without --port the tiles stand in the order of their locations, whatever
// order the devices came in; with it, in the order given. The window fills
// the screen it opens on.
TEST(StationWindow, TilesStandInTheOrderOfTheirPorts) {
    const std::wstring current = L"pid=0x1001,class=none,rel=0x0205,serial=S";
    const struct {
        std::wstring arguments;
        std::vector<std::string> standing;
    } cases[] = {
        {L"--simulate \"" + current + L"10,port=10;" + current + L"2,port=2,at=300;" + current + L"9,port=9,at=600;" +
             current + L"1,port=1,at=900\"",
         {"port:1", "port:2", "port:9", "port:10"}},
        {L"--simulate \"" + current + L"1,port=1\" --port port:3 --port port:1 --port port:10 --port port:2",
         {"port:3", "port:1", "port:10", "port:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.arguments));
        Process demo(StationDemo(), c.arguments);
        ASSERT_TRUE(demo.Started());
        const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
        ASSERT_NE(window, nullptr);
        StationRead seen;
        EXPECT_TRUE(WaitForStation(
            window,
            [&](const StationRead& r) {
                if (r.tiles.size() != c.standing.size()) return false;
                for (const TileRead& t : r.tiles) {
                    if (t.location == "port:1" && t.word != "Already up to date") return false;
                }
                return true;
            },
            kStateTimeoutMs, seen))
            << seen.Describe();
        Sleep(300);  // the next reading of the board places the last tile
        EXPECT_EQ(StandingOrder(window), c.standing);
        EXPECT_TRUE(IsZoomed(window)) << "not maximised";
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor));
        RECT client{};
        GetClientRect(window, &client);
        EXPECT_GE(client.right - client.left, monitor.rcWork.right - monitor.rcWork.left - 16);
        EXPECT_GE(client.bottom - client.top, monitor.rcWork.bottom - monitor.rcWork.top - 48);
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0);
    }
}

TEST(StationWindow, ShowsEveryPortsDeviceFromItsDownloadToItsResult) {
    TempFolder folder;
    const std::wstring ledger = folder.File(L"station.jsonl");
    Process demo(StationDemo(),
                 L"--simulate \"" + kBench + L"\" --name bench-7 --ledger \"" + ledger + L"\"" + SixteenPorts());
    ASSERT_TRUE(demo.Started());
    const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
    ASSERT_NE(window, nullptr) << "no window captioned Tolv_station";
    SetForegroundWindow(window);

    // A tile per --port from the start (once the station has looked), in
    // their order; the ports nobody uses stay empty.
    StationRead seen;
    ASSERT_TRUE(WaitForStation(
        window, [](const StationRead& r) { return r.tiles.size() == 16; }, kStateTimeoutMs, seen))
        << seen.Describe();
    EXPECT_EQ(seen.name, "Station bench-7");
    for (int i = 0; i < 16; ++i) EXPECT_EQ(seen.tiles[i].location, "port:" + std::to_string(i));
    for (int i = 7; i < 16; ++i) {
        const TileRead& t = seen.tiles[i];
        EXPECT_EQ(t.text, "Port port:" + std::to_string(i) + ": empty") << t.Describe();
        EXPECT_EQ(t.word, "Empty");
        EXPECT_EQ(t.symbol, "\u2013");
        EXPECT_EQ(t.bar, 0);
    }
    EXPECT_EQ(TileColourOnScreen(window, 15), Background(tolv::TileColour::Grey));

    // READY downloads: its word with the percent, the arrow, its bar. (The
    // colours of the passing states are looked at where they are made to
    // last, below.)
    TileRead tile;
    ASSERT_TRUE(WaitForTile(
        window, 0,
        [](const TileRead& t) {
            return StartsWith(t.word, "Downloading ") && t.bar > 0 && t.bar < 100 &&
                   StartsWith(t.text, "Port port:0, serial READY: downloading, ");
        },
        kStateTimeoutMs, tile))
        << tile.Describe();
    EXPECT_EQ(tile.symbol, "\u2193");
    EXPECT_EQ(tile.serial, "READY");
    EXPECT_EQ(tile.versions, "2.03");
    SaveScreenshot(window, "station-downloading");

    // Then it restarts with its new firmware.
    ASSERT_TRUE(WaitForTile(
        window, 0,
        [](const TileRead& t) {
            return t.word == "Restarting" && t.text == "Port port:0, serial READY: restarting with its new firmware";
        },
        kStateTimeoutMs, tile))
        << tile.Describe();
    EXPECT_EQ(tile.symbol, "\u21bb");
    EXPECT_EQ(tile.bar, 100);

    // AGAIN, on its way: updated, pulled out (its tile empty with its last
    // result), plugged in again and found up to date.
    std::vector<std::string> againSteps;  // the distinct steps, in order
    const auto step = [&](const TileRead& t) {
        const std::string now = StartsWith(t.text, "Port port:4, serial AGAIN: updated from 2.03 to 2.05") ? "updated"
                                : StartsWith(t.text, "Port port:4: empty; last device: updated to 2.05 (") ? "left"
                                : t.text == "Port port:4, serial AGAIN: already up to date at 2.05" ? "up to date"
                                                                                                    : "";
        if (!now.empty() && (againSteps.empty() || againSteps.back() != now)) againSteps.push_back(now);
        return now == "up to date";
    };
    ASSERT_TRUE(WaitForTile(window, 4, step, kStateTimeoutMs, tile)) << tile.Describe();
    EXPECT_EQ(againSteps, (std::vector<std::string>{"updated", "left", "up to date"}));

    // Everything has ended.
    ASSERT_TRUE(WaitForStation(
        window,
        [](const StationRead& r) {
            return r.counts ==
                       "2 updated \u00b7 2 up to date \u00b7 0 not supported \u00b7 2 failed \u00b7 2 ambiguous" &&
                   r.tiles[0].word == "Updated";
        },
        kStateTimeoutMs, seen))
        << seen.Describe();
    EXPECT_EQ(seen.ledger, "Ledger station.jsonl: chain intact, 8 records");
    EXPECT_TRUE(StartsWith(seen.running, "running 0:00:")) << seen.running;

    struct Final {
        int tile;
        std::string text;  // the whole text, or its start when `starts`
        bool starts;
        std::string word, symbol, versions;
        int bar;
        tolv::TileColour colour;
    } finals[] = {
        {0, "Port port:0, serial READY: updated from 2.03 to 2.05", false, "Updated", "\u2713", "2.03 \u2192 2.05", 100,
         tolv::TileColour::Green},
        {1, "Port port:1, serial CURRENT: already up to date at 2.05", false, "Already up to date", "\u2713", "2.05", 0,
         tolv::TileColour::Green},
        {2, "Port port:2, serial FAILS: failed: Programming failure, Device reports 5 error", false, "Failed", "\u2715",
         "2.03", 0, tolv::TileColour::Red},
        {3, "Port port:3: empty; last device: failed (", true, "Empty", "\u2013", "", 0, tolv::TileColour::Grey},
        {4, "Port port:4, serial AGAIN: already up to date at 2.05", false, "Already up to date", "\u2713", "2.05", 0,
         tolv::TileColour::Green},
        // Each of the pair is an insertion at its own port, with its own
        // tile.
        {5,
         "Port port:5, serial TWIN: ambiguous: more than one device answers to 'TWIN' (sim:5 at port:5, sim:6 at "
         "port:6)",
         true, "Ambiguous", "!", "", 0, tolv::TileColour::Purple},
        {6,
         "Port port:6, serial TWIN: ambiguous: more than one device answers to 'TWIN' (sim:5 at port:5, sim:6 at "
         "port:6)",
         true, "Ambiguous", "!", "", 0, tolv::TileColour::Purple},
    };
    for (const Final& f : finals) {
        const TileRead& t = seen.tiles[f.tile];
        SCOPED_TRACE(t.Describe());
        EXPECT_TRUE(f.starts ? StartsWith(t.text, f.text) : t.text == f.text);
        EXPECT_EQ(t.word, f.word);
        EXPECT_EQ(t.symbol, f.symbol);
        EXPECT_EQ(t.versions, f.versions);
        EXPECT_EQ(t.bar, f.bar);
        EXPECT_EQ(TileColourOnScreen(window, f.tile), Background(f.colour));
    }
    // The failure's words are on the tile; the pulled-out one's last result.
    EXPECT_EQ(seen.tiles[2].message, "Programming failure, Device reports 5 error");
    EXPECT_TRUE(StartsWith(seen.tiles[3].message, "failed (")) << seen.tiles[3].message;
    SaveScreenshot(window, "station-results");

    // Nothing downloads: the window closes without a question.
    EXPECT_EQ(QueryEndSession(window), TRUE);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "closing with no download running did not end the program";

    // Each insertion is in the ledger, with the station's name.
    const std::vector<std::string> lines = Lines(ledger);
    ASSERT_EQ(lines.size(), 8u);
    for (const std::string& line : lines) EXPECT_TRUE(Contains(line, "\"station\":\"bench-7\"")) << line;
    struct Row {
        std::string serial;
        std::size_t insertion;
        std::string part;  // of its record
    } rows[] = {
        {"READY", 0, "\"version_before\":\"2.03\",\"version_after\":\"2.05\""},
        {"READY", 0, "\"result\":\"updated\""},
        {"CURRENT", 0, "\"result\":\"up_to_date\""},
        {"FAILS", 0, "\"result\":\"failed\",\"error\":\"Programming failure, Device reports 5 error\""},
        {"PULLED", 0, "\"result\":\"failed\""},
        {"PULLED", 0, "went away during the download"},
        {"AGAIN", 0, "\"result\":\"updated\""},
        {"AGAIN", 1, "\"result\":\"up_to_date\""},
        {"TWIN", 0, "\"result\":\"ambiguous\""},
        {"TWIN", 1, "\"result\":\"ambiguous\""},
    };
    for (const Row& row : rows) {
        const std::string record = Record(lines, row.serial, row.insertion);
        EXPECT_TRUE(Contains(record, row.part)) << row.serial << " #" << row.insertion << ": " << record;
    }
    // The pair's records name their own ports, one each, in whichever order they ended.
    const std::string twins = Record(lines, "TWIN", 0) + Record(lines, "TWIN", 1);
    EXPECT_TRUE(Contains(twins, "\"location\":\"port:5\"") && Contains(twins, "\"location\":\"port:6\"")) << twins;
}

TEST(StationWindow, ClosingDuringADownloadAsksFirstAndYesStopsIt) {
    TempFolder folder;
    const std::wstring ledger = folder.File(L"station.jsonl");
    // 1,792 blocks of 16 bytes, plugged in after five seconds: time to see
    // the window before, and to ask twice during the download.
    Process demo(StationDemo(),
                 L"--simulate class=3,rel=0x0137,port=0,serial=SLOW,block=16,at=5000 --name bench-7 "
                 L"--ledger \"" +
                     ledger + L"\" --port port:0 --port port:1");
    ASSERT_TRUE(demo.Started());
    const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
    ASSERT_NE(window, nullptr);
    StationRead seen;
    ASSERT_TRUE(WaitForStation(
        window, [](const StationRead& r) { return r.tiles.size() == 2; }, kStateTimeoutMs, seen))
        << seen.Describe();
    EXPECT_EQ(seen.tiles[0].text, "Port port:0: empty");
    EXPECT_EQ(QueryEndSession(window), TRUE) << "the session's end was held before any download";

    TileRead tile;
    ASSERT_TRUE(WaitForTile(
        window, 0, [](const TileRead& t) { return t.bar > 0 && StartsWith(t.word, "Downloading"); }, kStateTimeoutMs,
        tile))
        << tile.Describe();
    // The session's end is held back, without a question.
    EXPECT_EQ(QueryEndSession(window), FALSE);
    EXPECT_EQ(FindMessageBox(demo.Id(), window, 300), nullptr);

    const std::wstring question =
        L"A firmware download is running. Closing now leaves the device with an incomplete firmware. Close anyway?";
    const auto ask = [&]() -> HWND {
        PostMessageW(window, WM_CLOSE, 0, 0);
        const HWND box = FindMessageBox(demo.Id(), window, kStateTimeoutMs);
        if (box == nullptr) return nullptr;
        EXPECT_EQ(GetWindow(box, GW_OWNER), window);
        EXPECT_EQ(WindowText(box), L"Tolv_station_demo");
        EXPECT_EQ(BoxText(box), question);
        auto buttons = BoxButtons(box);
        EXPECT_EQ(buttons.size(), 2u);
        EXPECT_TRUE(buttons.count(L"Yes") && buttons.count(L"No"));
        EXPECT_EQ(GetWindowLongW(buttons[L"No"], GWL_STYLE) & BS_DEFPUSHBUTTON, BS_DEFPUSHBUTTON)
            << "No must be the default";
        return box;
    };

    HWND box = ask();
    ASSERT_NE(box, nullptr) << "no question; window: " << ReadStation(window).Describe();
    SaveScreenshot(box, "station-close-question");
    // The tile goes on moving under the question.
    const int atOpen = ReadTile(window, 0).bar;
    ASSERT_TRUE(WaitForTile(
        window, 0, [&](const TileRead& t) { return t.bar > atOpen; }, kStateTimeoutMs, tile))
        << "the tile stood still while the question was open: " << tile.Describe();
    Click(BoxButtons(box)[L"No"]);
    EXPECT_TRUE(WaitUntilGone(box));
    EXPECT_EQ(demo.WaitForExit(0), -1) << "No ended the program";
    tile = ReadTile(window, 0);
    EXPECT_TRUE(StartsWith(tile.word, "Downloading")) << tile.Describe();

    // Yes stops the download before its next block and ends the program;
    // the insertion is in the ledger as interrupted.
    box = ask();
    ASSERT_NE(box, nullptr);
    EXPECT_LT(ReadTile(window, 0).bar, 100) << "the download ended before the second question";
    Click(BoxButtons(box)[L"Yes"]);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "Yes did not end the program";
    const std::vector<std::string> lines = Lines(ledger);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "\"serial\":\"SLOW\"")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "\"result\":\"interrupted\"")) << lines[0];
}

TEST(StationWindow, ShowsEveryStateAtOnceInItsColour) {
    // The bench, READY taking three seconds to restart, with a device that
    // is not supported and one that arrives late enough, and downloads
    // slowly enough, to be downloading all the while READY restarts.
    std::wstring scenario = kBench;
    scenario.replace(scenario.find(L"serial=READY"), 12, L"serial=READY,reboot=3000");
    scenario +=
        L";pid=0x1001,class=none,rel=0x0202,port=7,serial=OLDHW,at=400"
        L";pid=0x1001,class=none,rel=0x0203,port=8,serial=LATE,at=1500,block=16";
    Process demo(StationDemo(), L"--simulate \"" + scenario + L"\" --name bench-7" + SixteenPorts());
    ASSERT_TRUE(demo.Started());
    const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
    ASSERT_NE(window, nullptr);
    // Only the tiles that matter are read while waiting: READY's restart
    // is over in three seconds.
    std::vector<TileRead> seen(9);
    const double end = NowMs() + kStateTimeoutMs;
    bool all = false;
    while (!all && NowMs() < end) {
        for (const int i : {0, 2, 7, 8}) seen[i] = ReadTile(window, i);
        all = seen[0].word == "Restarting" && StartsWith(seen[8].word, "Downloading") && seen[2].word == "Failed" &&
              seen[7].word == "Not supported";
    }
    ASSERT_TRUE(all) << seen[0].Describe() << "\n"
                     << seen[2].Describe() << "\n"
                     << seen[7].Describe() << "\n"
                     << seen[8].Describe();
    SaveScreenshot(window, "station-every-state");
    const struct {
        int tile;
        tolv::TileColour colour;
    } looks[] = {
        {0, tolv::TileColour::Amber},  {1, tolv::TileColour::Green},  {2, tolv::TileColour::Red},
        {5, tolv::TileColour::Purple}, {7, tolv::TileColour::Purple}, {8, tolv::TileColour::Blue},
        {9, tolv::TileColour::Grey},
    };
    for (const auto& look : looks) {
        EXPECT_EQ(TileColourOnScreen(window, look.tile), Background(look.colour)) << "tile " << look.tile;
    }
    EXPECT_EQ(seen[7].text, "Port port:7, serial OLDHW: not supported") << seen[7].Describe();
    EXPECT_EQ(seen[7].symbol, "!");
    PostMessageW(window, WM_CLOSE, 0, 0);
    // A download may be running: the question is answered Yes.
    if (const HWND box = FindMessageBox(demo.Id(), window, 2000)) Click(BoxButtons(box)[L"Yes"]);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0);
}

TEST(StationWindow, ByDefaultTheDemoUpdatesTwoDevicesAndFindsOneUpToDate) {
    Process demo(StationDemo(), L"");
    ASSERT_TRUE(demo.Started());
    const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
    ASSERT_NE(window, nullptr);
    StationRead seen;
    EXPECT_TRUE(WaitForStation(
        window,
        [](const StationRead& r) {
            return r.counts ==
                       "2 updated \u00b7 1 up to date \u00b7 0 not supported \u00b7 0 failed \u00b7 0 ambiguous" &&
                   r.tiles.size() == 3;
        },
        kStateTimeoutMs, seen))
        << seen.Describe();
    EXPECT_EQ(seen.ledger, "No ledger");
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0);
}

TEST(StationWindow, SaysALedgersCutShortLineWasRemovedAndGoesOn) {
    TempFolder folder;
    const std::wstring ledger = folder.File(L"station.jsonl");
    {
        std::ofstream out(std::filesystem::path(ledger), std::ios::binary);
        out << "{\"seq\":1,\"ti";  // a station stopped while writing its first record
    }
    Process demo(StationDemo(), L"--simulate at=100000 --ledger \"" + ledger + L"\"");
    ASSERT_TRUE(demo.Started());
    const HWND box = FindMessageBox(demo.Id(), nullptr, kStartTimeoutMs);
    ASSERT_NE(box, nullptr) << "nothing said about the cut-short line";
    const std::string text = Utf8(BoxText(box));
    EXPECT_TRUE(StartsWith(text, Utf8(ledger) + ": its last line was cut short")) << text;
    EXPECT_TRUE(Contains(text, "the 0 records before it are intact")) << text;
    Click(BoxButtons(box)[L"OK"]);

    const HWND window = FindTopWindow(demo.Id(), win::kStationCaption);
    ASSERT_NE(window, nullptr) << "the window did not open after the note";
    EXPECT_EQ(ReadStation(window).ledger, "Ledger station.jsonl: chain intact, 0 records");
    EXPECT_TRUE(Lines(ledger).empty()) << "the cut-short line is still there";
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0);
}

TEST(StationWindow, ReportsABadCommandLineOrLedgerInAMessageBox) {
    TempFolder folder;
    const struct {
        std::wstring program;
        std::wstring arguments;
        long code;
        std::string text;  // the start of the box's text
    } cases[] = {
        {Station(), L"--jobs 0", 64, "--jobs must be a whole number from 1 to 1000, got '0'\n\nusage: Tolv_station "},
        {Station(), L"--simulate rel=0x0137", 64, "unknown argument: --simulate"},
        {StationDemo(), L"--simulate colour=blue", 64, "--simulate: "},
        {StationDemo(), L"--ledger \"" + folder.File(L"missing\\station.jsonl") + L"\"", 1,
         "error: cannot keep the ledger "},
        {Station(), L"--help", 0, "usage: Tolv_station [--ledger FILE] [--port LOCATION]... [--name NAME]"},
        {Station(), L"--version", 0, std::string("Tolv_station ") + tolv::kVersionText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.arguments));
        Process program(c.program, c.arguments);
        ASSERT_TRUE(program.Started());
        const HWND box = FindMessageBox(program.Id(), nullptr, kStartTimeoutMs);
        ASSERT_NE(box, nullptr) << "no message box";
        const std::wstring caption = c.program == Station() ? L"Tolv_station" : L"Tolv_station_demo";
        EXPECT_EQ(WindowText(box), caption);
        EXPECT_TRUE(StartsWith(Utf8(BoxText(box)), c.text)) << Utf8(BoxText(box));
        for (const HWND b : Children(box, L"Button")) {
            if (IsWindowVisible(b)) Click(b);
        }
        EXPECT_EQ(program.WaitForExit(kExitTimeoutMs), c.code);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [gtest options] BINDIR SHOTDIR\n", argv[0]);
        return 64;
    }
    g_binDir = tolv::win::Widen(argv[1]);
    g_shotDir = tolv::win::Widen(argv[2]);
    CreateDirectoryW(g_shotDir.c_str(), nullptr);
    timeBeginPeriod(1);
    const int result = RUN_ALL_TESTS();
    timeEndPeriod(1);
    return result;
}
