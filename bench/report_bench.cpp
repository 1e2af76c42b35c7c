#include "bench/report_bench.h"

#include <chrono>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/ledger_bench.h"
#include "session/ledger.h"

namespace tolv::bench {

namespace {

const std::string kSection = "The line's report";
constexpr std::size_t kBig = 500'000;
constexpr std::size_t kSmall = 10;

// A ledger of `records` on 16 ports, an insertion every 5 s, `units`
// different serial numbers (each unit inserted records / units times), one
// in fifty failing with one of eight error texts; its size in bytes, 0 when
// it could not be written.
std::uint64_t MakeReportLedger(const std::string& path, std::size_t records, std::size_t units) {
    const auto begun = std::chrono::system_clock::now() - std::chrono::hours(24 * 40);
    return WriteLedger(path, records, [begun, units](std::size_t seq, LedgerEntry& entry) {
        const bool failed = seq % 50 == 7;
        entry.result = failed ? "failed" : "updated";
        entry.after = failed ? 0 : 0x0205;
        entry.error = failed ? "error text " + std::to_string(seq % 8) : "";
        entry.location = "1-" + std::to_string(seq % 16 + 1);
        entry.serial = "TV-" + std::to_string(100000 + seq % units);
        entry.started = begun + std::chrono::seconds(5 * seq);
        entry.ended = entry.started + std::chrono::milliseconds(20000 + seq * 7919 % 15000);
    });
}

// `tolv-update ledger report LEDGER -o PAGE`.
ChildResult MedianReport(const Programs& programs, const std::string& ledger, const std::string& page) {
    return MedianRun(programs, {"ledger", "report", ledger, "-o", page});
}

}  // namespace

bool AddReportFigures(FigurePage& page, const Programs& programs, std::string& error) {
    ScratchFolder folder("tolv-report-bench");
    if (!folder.Made()) {
        error = "no folder for the ledgers";
        return false;
    }
    const std::string everyUnit = folder.File("units.jsonl");
    const std::string fewUnits = folder.File("few.jsonl");
    const std::string small = folder.File("small.jsonl");
    const std::string html = folder.File("report.html");
    const std::uint64_t bigBytes = MakeReportLedger(everyUnit, kBig, kBig);
    if (bigBytes == 0 || MakeReportLedger(fewUnits, kBig, 1000) == 0 || MakeReportLedger(small, kSmall, kSmall) == 0) {
        error = "the ledgers to measure could not be written in " + folder.Path();
        return false;
    }
    const ChildResult big = MedianReport(programs, everyUnit, html);
    const ChildResult few = MedianReport(programs, fewUnits, html);
    const ChildResult tiny = MedianReport(programs, small, html);
    for (const ChildResult* run : {&big, &few, &tiny}) {
        if (!run->started || run->exitCode != 0 || run->peakRssMb < 0) {
            error = "`tolv-update ledger report` failed on the ledgers to measure (exit " +
                    std::to_string(run->exitCode) + ")";
            return false;
        }
    }
    const std::string size = std::to_string(kBig) + " records, " + Fixed(bigBytes / 1e6, 0) + " MB";
    page.Add(kSection, {"`tolv-update ledger report` on a ledger of " + size + " (as many units): wall time", "≤ 10 s",
                        Fixed(big.wallMs / 1000.0, 2) + " s", Fixed(tiny.wallMs, 0) + " ms (on a ledger of 10 records)",
                        big.wallMs / tiny.wallMs, big.wallMs <= 10'000,
                        "median of 3 runs; each line parsed once, its chain checked and its record counted from that "
                        "one reading, the page written once"});
    const double unitGrowth = big.peakRssMb - tiny.peakRssMb;
    page.Add(kSection, {"Its peak RSS, against on a ledger of 10 records", "≤ +64 MB (the set of 500,000 units)",
                        (unitGrowth >= 0 ? "+" : "") + Fixed(unitGrowth, 1) + " MB",
                        Fixed(tiny.peakRssMb, 1) + " MB (on a ledger of 10 records)", big.peakRssMb / tiny.peakRssMb,
                        unitGrowth <= 64,
                        "ru_maxrss through tolv_measured, median of 3: about " + Fixed(unitGrowth * 1e6 / kBig, 0) +
                            " bytes a unit, for the first-pass yield's set of units seen (a 64-bit digest of each "
                            "serial number, its first insertion's time, port and result)"});
    const double fewGrowth = few.peakRssMb - tiny.peakRssMb;
    page.Add(
        kSection,
        {"Peak RSS on " + std::to_string(kBig) + " records of 1,000 units, against on 10 records", "≤ +4 MB",
         (fewGrowth >= 0 ? "+" : "") + Fixed(fewGrowth, 1) + " MB",
         Fixed(tiny.peakRssMb, 1) + " MB (on a ledger of 10 records)", few.peakRssMb / tiny.peakRssMb, fewGrowth <= 4,
         "wall time " + Fixed(few.wallMs / 1000.0, 2) +
             " s; the records themselves are let go once counted: what stays is per port, per error text, "
             "per unit and per hour (about 700 hours here: their duration buckets, and the page's "
             "rows and columns for them, about 1 MB, built before it is written)"});
    return true;
}

}  // namespace tolv::bench
