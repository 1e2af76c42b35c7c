// The station's ledger: one JSON line per finished insertion, each carrying
// the SHA-256 of its own text and of the line before it, so that a line that
// was changed, removed or moved shows. It cannot show a tail rewritten by
// someone who recomputes every digest after it; a copy kept elsewhere can.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/result.h"

namespace tolv {

class LedgerFile;

// What became of one insertion, as the ledger keeps it.
struct LedgerEntry {
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    std::string station;
    std::string location;  // empty: unknown
    std::string serial;    // empty: none
    std::int32_t kind = 0;
    std::int32_t before = 0;  // releases; 0: never seen
    std::int32_t after = 0;
    int imageId = 0;  // 0: nothing was sent
    std::string imageSha256;
    std::string result;  // updated, up_to_date, not_supported, failed, ambiguous, interrupted
    std::string error;
};

// "2026-12-16T02:05:09.123Z"
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

// What a caller kept of a ledger's end (the last record a log shipper read,
// the line a station said when it stopped), to prove later that nothing of
// it was taken away: a chain alone cannot tell a ledger whose last records
// were deleted from one that never had them.
struct LedgerKept {
    std::size_t records = 0;  // 0: not kept
    std::string lastHash;     // the `hash` of record `records` (or of any record); empty: not kept
};

// What a look over a ledger's text found.
struct LedgerCheck {
    bool intact = false;
    std::size_t records = 0;  // intact records before the first fault
    std::size_t badLine = 0;  // from 1; 0 when intact
    std::string problem;
    // The fault is only a last line cut short (no newline after it) where
    // the next record would begin, as a station killed while writing leaves
    // it; `intactBytes` is where the intact records end, `torn` is what the
    // line held.
    bool tornLast = false;
    std::string torn;
    std::size_t intactBytes = 0;
    // The last record is whole but the newline after it never made it: it
    // counts (a station's next start adds the newline).
    bool lastUnterminated = false;
    // The end that was kept is missing: the fault is at `badLine`, where
    // the records that were taken away began.
    bool tailMissing = false;
    std::size_t longest = 0;                     // bytes of the longest intact record
    std::string lastHash;                        // of the last intact record; empty: none
    std::map<std::string, std::size_t> results;  // counted over the intact records
};
LedgerCheck CheckLedger(const std::string& text, const LedgerKept& kept = {});

// What is read of a line of a ledger (of any line, as far as it goes): its
// members taken as the JSON is parsed, never built as a document, so that
// the chain's check and whatever counts the records share one parse of it.
// A member whose value is not of its type is as if absent; of a member given
// twice, the last counts (as when the object is built). Members of a nested
// object or array are not the record's.
struct LedgerFields {
    bool json = false;    // the line is JSON
    bool object = false;  // a JSON object
    bool seqUnsigned = false;
    std::uint64_t seq = 0;
    std::string seqText = "none";                              // as JSON, for the words of a fault
    bool hasPrev = false, hasTime = false, hasResult = false;  // each a string
    bool hasHash = false;                                      // a member `hash`, of any value
    std::string prev, time, result, station, tool, images, location, serial, before, after, sha, error;
    std::string imageId;  // a number, as JSON
    std::optional<std::int64_t> durationMs;
};
// Reads `line` into `fields`: what they held is forgotten, their strings'
// room serves again.
void ReadLedgerFields(std::string_view line, LedgerFields& fields);

// Looks over a ledger's text as it is read, a piece at a time, keeping only
// what the chain needs (the last record's hash and number, the counts and
// at most one line), so that a ledger of years costs no more memory than a
// ledger of a day.
class LedgerChecker {
public:
    // `line` sees every line as it is split off, also past a fault (the
    // last one, without a newline, from Finish).
    explicit LedgerChecker(LedgerKept kept = {}, std::function<void(std::string_view line)> line = {});
    // `record` sees every line as `line` would, with what was read of it:
    // the chain's check reads each line once, for itself and for `record`.
    LedgerChecker(LedgerKept kept, std::function<void(std::string_view line, const LedgerFields& fields)> record);

    // The text to come carries on a chain that already holds `records`
    // records, the last of them with hash `lastHash`: a part of a ledger
    // (records sent on elsewhere in batches) is checked as it would be in
    // the whole. Before the first Feed.
    void ContinueAfter(std::size_t records, std::string lastHash);

    void Feed(std::string_view bytes);
    // A fault was found: the rest of the text changes no verdict.
    bool Faulty() const { return check_.badLine != 0; }
    // The end of the text.
    LedgerCheck Finish();

private:
    void Take(std::string_view line, bool terminated);
    void Judge(std::string_view line, bool terminated);
    void Fail(std::string problem);

    const LedgerKept kept_;
    const std::function<void(std::string_view)> line_;
    const std::function<void(std::string_view, const LedgerFields&)> record_;
    LedgerFields fields_;      // of the line at hand
    bool fieldsRead_ = false;  // Judge read them
    LedgerCheck check_;
    std::string prev_;
    std::string partial_;     // the line that has no newline yet
    bool skipping_ = false;   // in a line too long to be a record, until its newline
    std::size_t keptAt_ = 0;  // the record whose hash is the kept one; 0: none yet
    std::string hashOfKept_;  // the hash of record `kept_.records`
};

class Ledger {
public:
    struct Opened {
        std::unique_ptr<Ledger> ledger;
        std::string torn;  // set when a torn last line was cut off: what it held
        std::size_t records = 0;
    };
    // Opens or creates the ledger at `path`, checks its chain, locks it
    // against a second station and makes sure its next record has room. A
    // torn last line is cut off (and returned) so that the chain goes on
    // from the last intact record. A file that is not a ledger is refused
    // and left as it was. A failure says why it cannot be used: the station
    // must not start.
    static Result<Opened> Open(const std::string& path);

    // The record's line, chained to the last one, on the disk. On a failure
    // nothing of it was written, and it says why: the disk is full, or the
    // file is no longer the one at the ledger's path (removed, renamed,
    // replaced, written by another program), where a record would go unseen
    // or unchained.
    Status Append(const LedgerEntry& entry);

    // Before a station takes a new device: the record it will end in has
    // room on the disk (with the records of the devices taken before it that
    // have not ended yet), and the ledger's file is still at its path. A
    // failure: take no new device, its record could not be kept.
    Status ReadyForNext();

    // The line the record would get if it were appended now, for a record
    // that could not be: said on stderr so that it is not lost.
    std::string Pending(const LedgerEntry& entry) const { return LineFor(entry, records_ + 1, lastHash_); }

    const std::string& Path() const { return path_; }
    std::size_t Records() const { return records_; }
    // The `hash` of the last record; 64 zeros when there is none.
    const std::string& LastHash() const { return lastHash_; }
    // Where the chain ends, in words to keep elsewhere: with it, `ledger
    // verify --records N --last-hash HEX` proves later that no record up to
    // there was taken away.
    std::string EndNote() const;

    // The line a record would have, chained to `prev` (hex) with number `seq`.
    static std::string LineFor(const LedgerEntry& entry, std::size_t seq, const std::string& prev);

    // Room taken for each record to come, at least: a record is about 500
    // bytes, more with a long serial number, station name or error text
    // (and a ledger whose records are longer takes room for its longest).
    static constexpr std::uint64_t kRecordRoom = 1024;

private:
    Ledger(std::string path, std::unique_ptr<LedgerFile> file, std::size_t records, std::string lastHash);

public:
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

private:
    std::string path_;
    std::unique_ptr<LedgerFile> file_;
    std::size_t records_;
    std::string lastHash_;
    // Devices taken whose records have not been written: their room is kept.
    std::size_t promised_ = 0;
    std::uint64_t room_ = kRecordRoom;  // for each of them
};

// The ledger's records as CSV, a header line first; a cell that a
// spreadsheet would take for a formula is written as text.
std::string LedgerCsv(const std::string& text);
// The same a line at a time: the header (with its line end), and the row of
// one line of the ledger (empty for a line that holds no JSON object).
std::string LedgerCsvHeader();
std::string LedgerCsvRow(std::string_view line);

// A record's hash as given (by a person, in either case): its 64 hex digits
// in lower case, or empty when `text` is no such hash.
std::string RecordHashOf(const std::string& text);

// The prev of the first record: no line before it.
inline const std::string kLedgerFirstPrev(64, '0');

}  // namespace tolv
