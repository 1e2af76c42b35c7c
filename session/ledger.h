// The station's ledger: one JSON line per finished insertion, each carrying
// the SHA-256 of its own text and of the line before it, so that a line that
// was changed, removed or moved shows. It cannot show a tail rewritten by
// someone who recomputes every digest after it; a copy kept elsewhere can.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/ledger_file.h"

namespace tolv {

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

// What a look over a ledger's text found.
struct LedgerCheck {
    bool intact = false;
    std::size_t records = 0;  // intact records before the first fault
    std::size_t badLine = 0;  // from 1; 0 when intact
    std::string problem;
    // The fault is only a last line cut short (no newline after it), as a
    // station killed while writing leaves it; `intactBytes` is where the
    // intact records end.
    bool tornLast = false;
    std::size_t intactBytes = 0;
    std::string lastHash;                          // of the last intact record; empty: none
    std::map<std::string, std::size_t> results;  // counted over the intact records
};
LedgerCheck CheckLedger(const std::string& text);

class Ledger {
public:
    struct Opened {
        std::unique_ptr<Ledger> ledger;
        std::string error;  // why it cannot be used; the station must not start
        std::string torn;   // set when a torn last line was cut off: what it held
        std::size_t records = 0;
    };
    // Opens or creates the ledger at `path`, checks its chain and locks it
    // against a second station. A torn last line is cut off (and returned)
    // so that the chain goes on from the last intact record.
    static Opened Open(const std::string& path);

    // The record's line, chained to the last one; on the disk when true.
    // On false nothing of it was written and `error` says why.
    bool Append(const LedgerEntry& entry, std::string& line, std::string& error);

    // The line the record would get if it were appended now, for a record
    // that could not be: said on stderr so that it is not lost.
    std::string Pending(const LedgerEntry& entry) const { return LineFor(entry, records_ + 1, lastHash_); }

    const std::string& Path() const { return path_; }
    std::size_t Records() const { return records_; }

    // The line a record would have, chained to `prev` (hex) with number `seq`.
    static std::string LineFor(const LedgerEntry& entry, std::size_t seq, const std::string& prev);

private:
    Ledger(std::string path, std::unique_ptr<LedgerFile> file, std::size_t records, std::string lastHash)
        : path_(std::move(path)), file_(std::move(file)), records_(records), lastHash_(std::move(lastHash)) {}

    std::string path_;
    std::unique_ptr<LedgerFile> file_;
    std::size_t records_;
    std::string lastHash_;
};

// The ledger's records as CSV, a header line first; a cell that a
// spreadsheet would take for a formula is written as text.
std::string LedgerCsv(const std::string& text);

// The prev of the first record: no line before it.
inline const std::string kLedgerFirstPrev(64, '0');

}  // namespace tolv
