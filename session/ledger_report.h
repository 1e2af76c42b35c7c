// The line's report: what went through a line's stations (insertions per
// hour, first-pass yield, failures, how long an update takes, the versions
// and images), as one HTML page that needs nothing beside it: its charts are
// inline SVG drawn here, so it opens offline, from a mail attachment or a
// mail client's preview (which runs no script), and prints.
//
// Ledgers are read once, a line at a time; only aggregates are kept (per
// hour, per port, per error text, duration buckets), plus one small entry
// per serial number seen, which the first-pass yield needs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/result.h"
#include "session/ledger.h"

namespace tolv {

// "2026-12-16T02:05:09.123Z", "2026-12-16T02:05:09Z", "2026-12-16T02:05Z",
// "2026-12-16 02:05" or "2026-12-16" (midnight), all UTC.
Result<std::chrono::system_clock::time_point> ParseReportTime(std::string_view text);

// Records whose `time` (their end) is in [since, until) are counted.
struct ReportPeriod {
    std::optional<std::chrono::system_clock::time_point> since;
    std::optional<std::chrono::system_clock::time_point> until;
};

class LedgerReport {
public:
    explicit LedgerReport(ReportPeriod period = {});
    ~LedgerReport();
    LedgerReport(const LedgerReport&) = delete;
    LedgerReport& operator=(const LedgerReport&) = delete;

    // One source (a ledger's file, a station's records in the central
    // database): its name as the page says it, what was read of every line
    // of it in order (as LedgerChecker hands them out, past a fault too: the
    // chain's own reading of each line, not a second one), then the chain's
    // verdict over it.
    void StartSource(std::string name);
    void Line(const LedgerFields& fields);
    void EndSource(const LedgerCheck& check);
    // The source could not be read to its end: what was read counts, and
    // the page says why the rest is missing.
    void SourceFailed(const std::string& why);

    // What could not be counted or verified, in the page's words; empty when
    // every chain verified and every line was a record.
    std::vector<std::string> Problems() const;
    std::string Html() const;

private:
    struct Totals;
    std::unique_ptr<Totals> totals_;
};

// Reads the ledger's file at `path` into `report`, as one source.
Status ReportLedgerFile(LedgerReport& report, const std::string& path);
// Reads the records of `stations` (empty: every station) from the central
// database at `conninfo` into `report`, one source a station, each checked
// as its ledger's file would be. The report applies its period itself: a
// chain checks only from its first record. A station the database holds no
// record of is an error (a name mistyped would make an empty report).
Status ReportCentral(LedgerReport& report, const std::string& conninfo, const std::vector<std::string>& stations);
// Writes the page at `path` whole or not at all.
Status WriteReportPage(const std::string& path, const std::string& html);

}  // namespace tolv
