#include "app/cli/ledger_report_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app/common/exit_codes.h"
#include "session/central_ledger.h"
#include "session/ledger_file.h"
#include "session/ledger_report.h"

namespace tolv::cli {

CLI::App* AddLedgerReport(CLI::App& ledger, LedgerReportArgs& args) {
    auto* report = ledger.add_subcommand(
        "report", "Write the line's report over ledgers: one HTML page that needs no network and no other file.");
    report->add_option("FILE", args.files, "A station's ledger (several: the line's stations)");
    auto* central = report
                        ->add_option("--central", args.central,
                                     "Read the stations' records from the central database (a libpq connection "
                                     "string; a password comes from ~/.pgpass, never from here)")
                        ->type_name("CONNINFO");
    report->add_option("--station", args.stations, "With --central: only this station's records (repeatable)")
        ->type_name("NAME")
        ->needs(central);
    report->add_option("--since", args.since, "Count records that ended at TIME or later (UTC, 2026-12-16T06:00Z)")
        ->type_name("TIME");
    report->add_option("--until", args.until, "Count records that ended before TIME (UTC)")->type_name("TIME");
    report->add_option("-o,--output", args.output, "The page to write")->required()->type_name("FILE");
    return report;
}

namespace {

// Each station's records as one source, read in the order of their seq
// and checked as its ledger's file would be (the database keeps each line
// as written). The period is applied by the report, not by the query: a
// chain checks only from its first record.
Status ReadCentral(const LedgerReportArgs& args, LedgerReport& report) {
    auto connected = CentralLedger::Connect(args.central);
    if (!connected) return connected.Err().Context("cannot reach the central database");
    CentralLedger& database = *connected.Value();
    auto held = database.Stations();
    if (!held) return held.Err().Context("cannot read the central database");
    std::vector<std::string> stations = args.stations.empty() ? held.Value() : args.stations;
    for (const std::string& station : stations) {
        if (std::find(held.Value().begin(), held.Value().end(), station) == held.Value().end()) {
            return Failure{FailureKind::Invalid, "the central database holds no records of station '" + station + "'"};
        }
        report.StartSource("central database, station " + station);
        LedgerChecker checker({}, [&report](std::string_view line) { report.Line(line); });
        CentralFilter filter;
        filter.stations = {station};
        const Status read = database.Read(filter, [&checker](const CentralRecord& record) {
            checker.Feed(record.line);
            checker.Feed("\n");
            return true;
        });
        if (!read) return read.Err().Context("cannot read the central database");
        report.EndSource(checker.Finish());
    }
    return {};
}

}  // namespace

int RunLedgerReport(const LedgerReportArgs& args, std::ostream& out, std::ostream& err) {
    if (args.files.empty() && args.central.empty()) {
        err << "tolv-update: ledger report needs a ledger FILE or --central (see tolv-update --help)\n";
        return kExitUsage;
    }
    ReportPeriod period;
    for (const auto& [text, option, at] :
         {std::tuple{&args.since, "--since", &period.since}, std::tuple{&args.until, "--until", &period.until}}) {
        if (text->empty()) continue;
        const auto time = ParseReportTime(*text);
        if (!time) {
            err << "tolv-update: " << option << ": " << time.Err().text << " (see tolv-update --help)\n";
            return kExitUsage;
        }
        *at = time.Value();
    }
    LedgerReport report(period);
    for (const std::string& path : args.files) {
        report.StartSource(path);
        LedgerChecker checker({}, [&report](std::string_view line) { report.Line(line); });
        if (const Status read = ReadLedgerFile(path, checker, true); !read) {
            // Nothing of the page is written: a ledger named by mistake
            // would make a report that looks whole.
            err << "error: cannot read the ledger " << path << ": " << read.Err().text << "\n";
            return kExitFailed;
        }
        report.EndSource(checker.Finish());
    }
    if (!args.central.empty()) {
        if (const Status read = ReadCentral(args, report); !read) {
            err << "error: " << read.Err().text << "\n";
            return kExitFailed;
        }
    }
    // Written beside the page and renamed over it once whole: a page cut
    // short (a full disk) never stands where the last good one was.
    const std::string part = args.output + ".part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file << report.Html();
        file.close();
        if (!file) {
            std::remove(part.c_str());
            err << "error: cannot write the report " << args.output << "\n";
            return kExitFailed;
        }
    }
    if (std::rename(part.c_str(), args.output.c_str()) != 0) {
        std::remove(args.output.c_str());  // Windows renames over no file
        if (std::rename(part.c_str(), args.output.c_str()) != 0) {
            std::remove(part.c_str());
            err << "error: cannot write the report " << args.output << "\n";
            return kExitFailed;
        }
    }
    const auto problems = report.Problems();
    for (const std::string& problem : problems) err << "warning: " << problem << "\n";
    out << "wrote " << args.output << "\n";
    return problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
