/*
 * Keeps one tile per station row, changes it as events arrive, and puts tiles and totals into
 * words, colours and symbols. A row normally goes from Empty through Checking, Downloading and
 * Restarting to the look of its result, and back to Empty when the device leaves. Events come from
 * several session threads, so the rows are changed under mutex_, and Tiles() gives a viewer copies
 * to draw from. Once a row has reported an error, its `failing` flag holds back later progress
 * until the end arrives.
 */
#include "session/station_board.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tolv {

namespace {

// The number and its sign stay on one line where the word wraps.
std::string Percent(int percent) { return "Downloading " + std::to_string(percent) + "\u00a0%"; }

std::string TimeOfDay(std::chrono::system_clock::time_point time) {
    return Rfc3339Utc(time).substr(11, 8);  // hh:mm:ss UTC, as the ledger keeps it
}

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a look is added. The return after the switch serves a value without a case.
TileColour ColourOf(TileLook look) {
    switch (look) {
        case TileLook::Empty: return TileColour::Grey;
        case TileLook::Checking:
        case TileLook::Downloading: return TileColour::Blue;
        case TileLook::Restarting: return TileColour::Amber;
        case TileLook::Done: return TileColour::Green;
        case TileLook::Failed: return TileColour::Red;
        case TileLook::Attention: return TileColour::Purple;
    }
    return TileColour::Grey;
}

const char* SymbolOf(TileLook look) {
    switch (look) {
        case TileLook::Empty: return "\u2013";        // –
        case TileLook::Checking: return "\u2026";     // …
        case TileLook::Downloading: return "\u2193";  // ↓
        case TileLook::Restarting: return "\u21bb";   // ↻
        case TileLook::Done: return "\u2713";         // ✓
        case TileLook::Failed: return "\u2715";       // ✕
        case TileLook::Attention: return "!";
    }
    return "";
}

// A release of 0 means not known. From 1.37 to 1.44 both are shown with an arrow; with no later
// release, or the same one, 1.37 stands alone.
std::string VersionsText(const Tile& tile) {
    if (tile.before == 0) return {};
    if (tile.after == 0 || tile.after == tile.before) return VersionText(tile.before);
    return VersionText(tile.before) + " \u2192 " + VersionText(tile.after);
}

std::string AccessibleName(const Tile& tile) {
    std::string name = "Port " + tile.location;
    if (!tile.serial.empty()) name += ", serial " + tile.serial;
    return name;
}

std::string AccessibleDescription(const Tile& tile) {
    const std::string before = tile.before == 0 ? std::string() : VersionText(tile.before);
    switch (tile.look) {
        // On an empty tile the message is the last device's result, which Left() put there.
        case TileLook::Empty: return tile.message.empty() ? "empty" : "empty; last device: " + tile.message;
        case TileLook::Checking: return "checking the device";
        case TileLook::Downloading:
            // A percent of -1 stands for none; max() keeps it from being read out as a negative
            // number.
            return "downloading, " + std::to_string(std::max(tile.percent, 0)) + " percent" +
                   (before.empty() ? "" : ", from " + before);
        case TileLook::Restarting: return "restarting with its new firmware";
        case TileLook::Done:
            // Done covers both an update and a device that needed none; the two releases tell them
            // apart.
            if (tile.after != 0 && tile.after != tile.before) {
                return "updated from " + before + " to " + VersionText(tile.after);
            }
            return "already up to date" + (before.empty() ? std::string() : " at " + before);
        case TileLook::Failed: return "failed: " + tile.message;
        case TileLook::Attention: {
            std::string word = tile.word;  // "Not supported": "not supported"
            // Lowered by hand for A to Z only, so the result does not depend on the locale.
            if (!word.empty() && word[0] >= 'A' && word[0] <= 'Z') word[0] = static_cast<char>(word[0] - 'A' + 'a');
            return word + (tile.message.empty() ? "" : ": " + tile.message);
        }
    }
    return {};
}

// Interrupted devices have no figure of their own: 1 failed and 2 interrupted read as "3 failed",
// in line with the Failed look that Ended() gives them.
std::string CountsText(const BoardHeader& header) {
    return std::to_string(header.Count(Outcome::Updated)) + " updated \u00b7 " +
           std::to_string(header.Count(Outcome::UpToDate)) + " up to date \u00b7 " +
           std::to_string(header.Count(Outcome::NotSupported)) + " not supported \u00b7 " +
           std::to_string(header.Count(Outcome::Failed) + header.Count(Outcome::Interrupted)) + " failed \u00b7 " +
           std::to_string(header.Count(Outcome::Ambiguous)) + " ambiguous";
}

std::string LedgerText(const BoardHeader& header) {
    if (header.ledgerPath.empty()) return "No ledger";
    std::string file = header.ledgerPath;
    // Both kinds of slash are looked for, so only the file name is shown whichever one the path
    // uses; a path without any is shown whole.
    const auto slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file = file.substr(slash + 1);
    if (!header.ledgerWritten) return "Ledger " + file + ": NOT WRITTEN, no new device is taken";
    std::string text = "Ledger " + file + ": chain intact, " + std::to_string(header.ledgerRecords) + " records";
    if (!header.central.empty()) text += "; " + header.central;
    return text;
}

// 3725 seconds are 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 3725 % 60 = 5 seconds: "running
// 1:02:05", or "running 1:02" without seconds. Hours are not wrapped at a day, so 90000 seconds
// read 25:00:00. The casts match %lld whatever integer type the duration counts in.
std::string RunningText(const BoardHeader& header, bool withSeconds) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(header.running).count();
    char text[48];
    if (withSeconds) {
        std::snprintf(text, sizeof text, "running %lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "running %lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60));
    }
    return text;
}

LedgerEntry LedgerEntryOf(const DeviceEnd& end, const std::string& station) {
    LedgerEntry entry;
    entry.started = end.started;
    entry.ended = end.ended;
    entry.station = station;
    entry.location = end.location;
    entry.serial = end.serial;
    entry.kind = end.kind;
    entry.before = end.result.before;
    entry.after = end.result.after;
    entry.imageId = end.imageId;
    entry.imageSha256 = end.imageSha256;
    // The code comes from end.outcome, as in ResultOf(), so the ledger and the printed table tell
    // the same result.
    entry.result = OutcomeCode(end.outcome);
    entry.error = end.result.error;
    return entry;
}

// `tally` must hold a function, as calling an empty std::function throws. It is called without
// mutex_ held and from whichever thread asks for the header or reports an end.
StationBoard::StationBoard(std::string name, std::function<RunTally()> tally)
    : name_(std::move(name)), tally_(std::move(tally)) {}

std::vector<Tile> StationBoard::Tiles() const {
    std::lock_guard lock(mutex_);
    std::vector<Tile> tiles;
    tiles.reserve(rows_.size());
    for (const Row& row : rows_) tiles.push_back(row.tile);
    return tiles;
}

BoardHeader StationBoard::Header() const {
    BoardHeader header;
    header.name = name_;
    header.running = std::chrono::steady_clock::now() - started_;
    // Asked once, so that the counts and the state of the ledger come from the same tally.
    const RunTally tally = tally_();
    header.ledgerWritten = !tally.ledgerBroken;
    header.counts = tally.counts;
    header.ledgerPath = tally.ledgerPath;
    header.ledgerRecords = tally.ledgerRecords;
    if (central_) header.central = central_();
    return header;
}

void StationBoard::ForwardingChanged() {
    std::lock_guard lock(mutex_);
    if (changed_) changed_();
}

// A row whose download failed keeps its Downloading look until Ended(), so it is still counted
// here until then.
int StationBoard::Downloading() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const Row& row) { return row.tile.look == TileLook::Downloading; }));
}

// Replaces the earlier callback. The new one runs with mutex_ held, on the thread that brought the
// event, so it should only pass the word on: a slow one holds up the sessions.
void StationBoard::OnLookChanged(std::function<void(std::size_t)> changed) {
    std::lock_guard lock(mutex_);
    lookChanged_ = std::move(changed);
}

void StationBoard::OnChanged(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

// Call it with mutex_ held and drop the pointer before letting go, since RowAdded() may resize
// rows_. An unknown row gives null, and the callers then ignore the event.
StationBoard::Row* StationBoard::RowAt(std::size_t row) { return row < rows_.size() ? &rows_[row] : nullptr; }

// The caller holds mutex_, and `index` must be the index of `row`. The old look is compared before
// it is overwritten: going from 41 to 42 percent touches the row but does not call lookChanged_,
// while going from Checking to Downloading does both.
void StationBoard::SetLook(std::size_t index, Row& row, TileLook look, std::string word, int percent) {
    const bool changed = row.tile.look != look;
    row.tile.look = look;
    row.tile.word = std::move(word);
    row.tile.percent = percent;
    Touched(row);
    if (changed && lookChanged_) lookChanged_(index);
}

void StationBoard::RowAdded(std::size_t row, const std::string& label) {
    std::lock_guard lock(mutex_);
    // Grows to fit the index: row 3 on an empty board makes four rows, and those before it keep
    // default tiles until they are added themselves.
    if (rows_.size() <= row) rows_.resize(row + 1);
    Row& r = rows_[row];
    r.tile.location = label;
    r.tile.word = "Empty";
    Touched(r);
}

void StationBoard::Ignored(const SurveyedDevice& device) {
    if (say_) {
        say_(device.Label() + (device.location.empty() ? "" : " at " + device.location) +
             " is not at a --port location; it is left alone");
    }
}

// Clears what the previous device left on the tile, above all `failing`, which would otherwise
// hold back this device's progress. lastResult is kept until the next end replaces it.
void StationBoard::Arrived(std::size_t row, std::size_t /*number*/, const SurveyedDevice& device) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    r->tile.serial = device.serial;
    r->tile.before = r->tile.after = 0;
    r->tile.message.clear();
    r->failing = false;
    SetLook(row, *r, TileLook::Checking, "Checking", -1);
}

void StationBoard::Progress(std::size_t row, int percent, std::uint32_t /*sent*/, std::uint32_t /*total*/) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr || r->failing) return;
    // Reports can repeat a percentage: 41, 41, 42 changes the tile twice, not three times.
    if (r->tile.look == TileLook::Downloading && r->tile.percent == percent) return;
    SetLook(row, *r, TileLook::Downloading, Percent(percent), percent);
}

// Replaces the text, while Error() adds to it: the message "a" followed by the error "b" reads "a;
// b". Neither changes the look.
void StationBoard::Message(std::size_t row, const std::string& text) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    // The download failed; the result follows once the session ends.
    r->failing = true;
    r->tile.message = text;
    Touched(*r);
}

void StationBoard::Error(std::size_t row, const std::string& text) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    r->failing = true;
    r->tile.message = r->tile.message.empty() ? text : r->tile.message + "; " + text;
    Touched(*r);
}

void StationBoard::Found(std::size_t row, const DeviceFacts& facts) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    r->tile.before = facts.release;
    // The serial number from the survey stays when the session found none.
    if (!facts.serial.empty()) r->tile.serial = facts.serial;
    Touched(*r);
}

void StationBoard::Back(std::size_t row, const DeviceFacts& facts) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    r->tile.after = facts.release;
    Touched(*r);
}

void StationBoard::Phase(std::size_t row, SessionPhase phase) {
    // Restarting is the session's word that the download ended without a
    // failure; a loss says nothing of its own (a device pulled out while it
    // was identified, or during its download, has not restarted).
    if (phase != SessionPhase::Restarting) return;
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    // A row that has reported an error does not go on to Restarting; it waits for its end.
    if (r == nullptr || r->failing) return;
    SetLook(row, *r, TileLook::Restarting, "Restarting", 100);
}

// The callbacks and the tally are called before the lock is taken, so they do not hold up other
// rows. The broken ledger is announced first, then the record that did not get into it.
void StationBoard::Ended(const DeviceEnd& end) {
    const Outcome outcome = end.outcome;
    // Only a word to the sender: the central database is never waited for here.
    if (recorded_ && end.record.written) recorded_(end.record.seq);
    if (say_ && !end.record.unwritten.empty()) {
        if (!end.record.brokeWith.empty()) {
            say_("error: the ledger " + tally_().ledgerPath + " could not be written: " + end.record.brokeWith +
                 ". The station takes no new device; the running downloads finish.");
        }
        say_("not written to the ledger: " + end.record.unwritten);
    }

    std::lock_guard lock(mutex_);
    Row* r = RowAt(end.row);
    if (r == nullptr) return;
    r->tile.before = end.result.before;
    r->tile.after = end.result.after;
    // The session's final error replaces what Message() and Error() had gathered.
    r->tile.message = end.result.error;
    r->failing = false;
    const std::string when = " (" + TimeOfDay(end.ended) + " UTC)";
    // lastResult is only stored here, for example "updated to 1.44 (12:00:05 UTC)"; the tile shows
    // it after Left() copies it. Attention marks devices that were not updated without having
    // failed, and only a finished update carries 100 percent.
    switch (outcome) {
        case Outcome::Updated:
            r->lastResult = "updated to " + VersionText(end.result.after) + when;
            SetLook(end.row, *r, TileLook::Done, "Updated", 100);
            break;
        case Outcome::UpToDate:
            r->lastResult = "already up to date" + when;
            SetLook(end.row, *r, TileLook::Done, "Already up to date", -1);
            break;
        case Outcome::NotSupported:
            r->lastResult = "not supported" + when;
            SetLook(end.row, *r, TileLook::Attention, "Not supported", -1);
            break;
        case Outcome::Ambiguous:
            r->lastResult = "ambiguous" + when;
            SetLook(end.row, *r, TileLook::Attention, "Ambiguous", -1);
            break;
        case Outcome::Interrupted:
            r->lastResult = "interrupted" + when;
            SetLook(end.row, *r, TileLook::Failed, "Interrupted", -1);
            break;
        case Outcome::Failed:
            r->lastResult = "failed" + when;
            SetLook(end.row, *r, TileLook::Failed, "Failed", -1);
            break;
    }
}

// Touches no row, as no device was taken. The sentence is the same as the one in Ended(), so
// change both together.
void StationBoard::LedgerRefusedNext(const std::string& path, const std::string& why) {
    if (say_) {
        say_("error: the ledger " + path + " could not be written: " + why +
             ". The station takes no new device; the running downloads finish.");
    }
}

// Relies on Ended() having run for this device, since that is where lastResult is set; the station
// reports a departure only after the end was handed over. Serial number and releases go with the
// device, but its result stays readable on the empty tile.
void StationBoard::Left(std::size_t row) {
    std::lock_guard lock(mutex_);
    Row* r = RowAt(row);
    if (r == nullptr) return;
    r->tile.serial.clear();
    r->tile.before = r->tile.after = 0;
    r->tile.message = r->lastResult;
    SetLook(row, *r, TileLook::Empty, "Empty", -1);
}

}  // namespace tolv
