// What a station's window shows, whatever draws it: a tile per port with its
// state in a word, a symbol and a colour, and a header with the counts and
// the ledger. The board hears the runner on its threads; the window reads a
// copy of it on a timer of its own, so it never waits for a device.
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

#include "session/ledger.h"
#include "session/outcome.h"
#include "session/device_runner.h"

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
    std::string location;     // the port (or the device's name when it has none)
    std::string serial;       // empty: none, or no device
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
    // What is not yet sent to the central database, and why; empty: the
    // station does not send to one.
    std::string central;
    std::chrono::steady_clock::duration running{};

    std::size_t Count(Outcome outcome) const { return counts[static_cast<std::size_t>(outcome)]; }
};

// "3 updated · 1 up to date · 0 not supported · 1 failed · 0 ambiguous"
std::string CountsText(const BoardHeader& header);
// "Ledger station.jsonl: chain intact, 12 records", or what went wrong; with
// a central database, what has not reached it yet after a "; ".
std::string LedgerText(const BoardHeader& header);
// "running 0:12:05", or without the seconds "running 0:12"
std::string RunningText(const BoardHeader& header, bool seconds = true);

// A station's record of an insertion.
LedgerEntry LedgerEntryOf(const DeviceEnd& end, const std::string& station);

class StationBoard final : public RunnerListener {
public:
    // `tally`: the runner's counts and ledger, asked for each header.
    StationBoard(std::string name, std::function<RunTally()> tally);
    // `say`: a line for the log (stderr), from any thread; set before the
    // runner starts.
    void OnSay(std::function<void(const std::string&)> say) { say_ = std::move(say); }
    // The forwarding to the central database, asked for each header; set
    // before the runner starts. `recorded` hears the ledger's count after
    // each record is written (on the runner's thread).
    void Forwarding(std::function<std::string()> header, std::function<void(std::size_t records)> recorded) {
        central_ = std::move(header);
        recorded_ = std::move(recorded);
    }
    // What the forwarding shows changed: a window redraws its header.
    void ForwardingChanged();

    std::vector<Tile> Tiles() const;
    BoardHeader Header() const;
    bool LedgerBroken() const { return tally_().ledgerBroken; }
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
    void Phase(std::size_t row, SessionPhase phase) override;
    void Ended(const DeviceEnd& end) override;
    void Left(std::size_t row) override;
    void LedgerRefusedNext(const std::string& path, const std::string& why) override;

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
    const std::function<RunTally()> tally_;
    std::function<void(const std::string&)> say_;
    std::function<std::string()> central_;
    std::function<void(std::size_t)> recorded_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    std::uint64_t revision_ = 0;
    std::function<void(std::size_t)> lookChanged_;
    std::function<void()> changed_;
};

}  // namespace tolv
