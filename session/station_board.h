// What a station's window shows, whatever draws it: a tile per port with its
// state in a word, a symbol and a colour, and a header with the counts and
// the ledger. The board hears the station on its threads; the window reads a
// copy of it on a timer of its own, so it never waits for a device.
//
// StationRun keeps a station going on a thread of its own, the board
// listening and the ledger written, for a window: the window only looks and,
// when it closes, asks it to stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/hid_platform.h"
#include "session/ledger.h"
#include "session/outcome.h"
#include "session/station.h"

namespace tolv {

// The state of a tile; each has its own colour, word and symbol.
enum class TileLook {
    Empty,        // no device (yet, or since it was pulled out)
    Checking,     // a device arrived and is being identified
    Downloading,  // with its percent
    Restarting,   // updated, restarting with its new firmware
    Done,         // updated, or already up to date
    Failed,       // with the message; stays until the device is pulled out
    Attention,    // not supported, or two devices that cannot be told apart
};

enum class TileColour { Grey, Blue, Amber, Green, Red, Purple };

struct Tile {
    std::string location;  // the port (or the device's name when it has none)
    std::string serial;    // empty: none, or no device
    std::int32_t before = 0;  // releases; 0: not known
    std::int32_t after = 0;
    TileLook look = TileLook::Empty;
    int percent = -1;  // the bar; -1: none
    std::string word;  // "Downloading 42 %", "Updated", "Failed", ...
    // A failure's message; on an empty tile, what became of the last device.
    std::string message;
    // Changes with anything the tile shows: a window redraws on a change.
    std::uint64_t revision = 0;
};

TileColour ColourOf(TileLook look);
// "✓", "✕", "!", "↻", "↓", "…", "–" (UTF-8)
const char* SymbolOf(TileLook look);
// "1.37 → 1.44", "1.37", or empty.
std::string VersionsText(const Tile& tile);
// What a screen reader says, the same as the tile: the name,
// "Port 1-2, serial TV-0042", and the description, "updated from 1.37 to 1.44".
std::string AccessibleName(const Tile& tile);
std::string AccessibleDescription(const Tile& tile);

struct BoardHeader {
    std::string name;
    std::array<std::size_t, 6> counts{};  // by Outcome
    std::string ledgerPath;               // empty: no ledger
    std::size_t ledgerRecords = 0;
    bool ledgerWritten = true;  // false once a record could not be written
    std::chrono::steady_clock::duration running{};

    std::size_t Count(Outcome outcome) const { return counts[static_cast<std::size_t>(outcome)]; }
};

// "3 updated · 1 up to date · 0 not supported · 1 failed · 0 ambiguous"
std::string CountsText(const BoardHeader& header);
// "Ledger station.jsonl: chain intact, 12 records", or what went wrong.
std::string LedgerText(const BoardHeader& header);
// "running 0:12:05", or without the seconds "running 0:12"
std::string RunningText(const BoardHeader& header, bool seconds = true);

// A station's record of an insertion.
LedgerEntry LedgerEntryOf(const InsertionEnd& end, const std::string& station);

class StationBoard final : public StationListener {
public:
    // `say`: a line for the log (stderr), from any thread.
    StationBoard(std::string name, Ledger* ledger, std::function<void(const std::string&)> say);

    std::vector<Tile> Tiles() const;
    BoardHeader Header() const;
    bool LedgerBroken() const { return ledgerBroken_.load() || ledgerFull_.load(); }
    // Before each new device: false, said once, when the ledger could not
    // keep its record (the station then takes none).
    bool ReadyForNext();
    // Devices downloading now.
    int Downloading() const;
    // Called with a tile's index whenever its look changes (not its percent),
    // on the thread that changed it: a window announces it.
    void OnLookChanged(std::function<void(std::size_t)> changed);
    // Called whenever anything a window shows changed, on the thread that
    // changed it, under the board's lock: it may only note the change (a
    // window schedules a redraw), never read the board.
    void OnChanged(std::function<void()> changed);

    void RowAdded(std::size_t row, const std::string& label) override;
    void Ignored(const SurveyedDevice& device) override;
    void Arrived(std::size_t row, std::size_t number, const SurveyedDevice& device) override;
    void Progress(std::size_t row, int percent, std::uint32_t sent, std::uint32_t total) override;
    void Message(std::size_t row, const std::string& text) override;
    void Error(std::size_t row, const std::string& text) override;
    void Found(std::size_t row, const DeviceFacts& facts) override;
    void Back(std::size_t row, const DeviceFacts& facts) override;
    void Lost(std::size_t row) override;
    void Ended(const InsertionEnd& end) override;
    void Left(std::size_t row) override;

private:
    struct Row {
        Tile tile;
        bool failing = false;  // a message came: a loss now is not a restart
        std::string lastResult;
    };
    Row* RowAt(std::size_t row);
    void SetLook(std::size_t index, Row& row, TileLook look, std::string word, int percent);
    void Touched(Row& row) {
        row.tile.revision = ++revision_;
        if (changed_) changed_();
    }

    const std::string name_;
    Ledger* ledger_;
    std::function<void(const std::string&)> say_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::array<std::size_t, 6> counts_{};
    std::uint64_t revision_ = 0;
    std::size_t ledgerRecords_ = 0;
    std::function<void(std::size_t)> lookChanged_;
    std::function<void()> changed_;
    std::atomic<bool> ledgerBroken_{false};
    std::atomic<bool> ledgerFull_{false};  // no room for another device's record
};

// A station that runs on its own thread for a window.
class StationRun {
public:
    struct Options {
        std::string name;
        std::string ledgerPath;  // empty: no ledger
        std::vector<std::string> ports;
        std::size_t jobs = 0;
        double rebootTimeoutSeconds = 30;
        bool simulated = false;
    };

    // Opens the ledger; the station starts with Start(). `platform` outlives
    // this.
    StationRun(HidPlatform& platform, Clock& clock, DiagnosticSink& diagnostics, std::uint16_t supportedVendorId,
               Options options, std::function<void(const std::string&)> say);
    ~StationRun();
    StationRun(const StationRun&) = delete;
    StationRun& operator=(const StationRun&) = delete;

    // Why the ledger cannot be kept; empty when it can (or there is none).
    const std::string& Error() const { return error_; }
    // A torn last line removed when the ledger was opened (its bytes).
    const std::string& Torn() const { return torn_; }

    StationBoard& Board() { return *board_; }
    void Start();
    // Any thread. LetRunningFinish: no new device, the running ones finish;
    // Now: the downloads stop before their next block.
    void Stop(StopLevel level);
    // The station's thread has handed over its last insertion.
    bool Ended() const { return ended_.load(); }
    // Waits for the thread (after a Stop).
    void Join();

private:
    void Loop();

    HidPlatform& platform_;
    Clock& clock_;
    DiagnosticSink& diagnostics_;
    const std::uint16_t vendorId_;
    Options options_;
    std::function<void(const std::string&)> say_;
    std::string error_;
    std::string torn_;
    std::unique_ptr<Ledger> ledger_;
    std::unique_ptr<StationBoard> board_;
    std::unique_ptr<Station> station_;
    std::atomic<int> level_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace tolv
