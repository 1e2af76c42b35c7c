/*
 * Declares the options of `ledger report` and builds the page from them. RunLedgerReport works in
 * stages: it checks the arguments, reads the sources into one LedgerReport, and writes the page
 * last. Bad arguments end with kExitUsage before a ledger is read, later failures with
 * kExitFailed. Files and the central database can be given together and then add to the same
 * report.
 */
#include "app/cli/ledger_report_command.h"

#include <filesystem>

#include <CLI/CLI.hpp>

#include "app/common/exit_codes.h"
#include "session/central_ledger.h"
#include "session/ledger_report.h"

namespace tolv::cli {

// The options are bound to the fields of `args` by reference and filled when the command line is
// parsed, so `args` must outlive the parsing.
CLI::App* AddLedgerReport(CLI::App& ledger, LedgerReportArgs& args) {
    auto* report = ledger.add_subcommand(
        "report", "Write the line's report over ledgers: one HTML page that needs no network and no other file.");
    report->add_option("FILE", args.files, "A station's ledger (several: the line's stations)");
    auto* central = report
                        ->add_option("--central", args.central,
                                     "Read the stations' records from the central database (a libpq connection "
                                     "string; a password comes from ~/.pgpass, never from here)")
                        ->type_name("CONNINFO");
    // needs() makes the parser refuse --station without --central, so RunLedgerReport does not
    // test for it.
    report->add_option("--station", args.stations, "With --central: only this station's records (repeatable)")
        ->type_name("NAME")
        ->needs(central);
    report->add_option("--since", args.since, "Count records that ended at TIME or later (UTC, 2026-12-16T06:00Z)")
        ->type_name("TIME");
    report->add_option("--until", args.until, "Count records that ended before TIME (UTC)")->type_name("TIME");
    report->add_option("-o,--output", args.output, "The page to write")->required()->type_name("FILE");
    return report;
}

int RunLedgerReport(const LedgerReportArgs& args, std::ostream& out, std::ostream& err) {
    if (args.files.empty() && args.central.empty()) {
        err << "tolv-update: ledger report needs a ledger FILE or --central (see tolv-update --help)\n";
        return kExitUsage;
    }
    if (!args.central.empty()) {
        // Looked at before connecting, so that an unusable string is a usage error and not a
        // failed run.
        if (const Status usable = CheckCentralConnInfo(args.central); !usable) {
            err << "tolv-update: " << usable.Err().text << " (see tolv-update --help)\n";
            return kExitUsage;
        }
    }
    ReportPeriod period;
    // Both ends go through the same parsing; the option's name is carried along for the message.
    // An empty text leaves its end of the period unset, which means no limit on that side.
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
    // The start is included and the end is not: 06:00Z to 14:00Z counts a record that ended at
    // 06:00 but not one at 14:00. Equal times would leave an empty period, so they are refused
    // too.
    if (period.since && period.until && *period.since >= *period.until) {
        err << "tolv-update: --since must be before --until (see tolv-update --help)\n";
        return kExitUsage;
    }
    // A page written over one of its own ledgers would destroy the record
    // it reports on (the same file under another name or through a link).
    for (const std::string& path : args.files) {
        std::error_code ec;
        // The error_code form does not throw when a path is missing. A page that does not exist
        // yet cannot be one of the ledgers, so the check lets it pass; a missing ledger shows up
        // when it is read below.
        if (std::filesystem::equivalent(path, args.output, ec) && !ec) {
            err << "tolv-update: -o names the ledger " << path
                << ": the report would take its place (see tolv-update --help)\n";
            return kExitUsage;
        }
    }
    LedgerReport report(period);
    // Nothing of the page is written when a source cannot be read: a
    // ledger named by mistake would make a report that looks whole.
    for (const std::string& path : args.files) {
        if (const Status read = ReportLedgerFile(report, path); !read) {
            err << "error: cannot read the ledger " << path << ": " << read.Err().text << "\n";
            return kExitFailed;
        }
    }
    if (!args.central.empty()) {
        if (const Status read = ReportCentral(report, args.central, args.stations); !read) {
            err << "error: " << read.Err().text << "\n";
            return kExitFailed;
        }
    }
    // Comes after every source has been read, so an earlier failure leaves a page from a previous
    // run as it was.
    if (const Status written = WriteReportPage(args.output, report.Html()); !written) {
        err << "error: cannot write the report " << args.output << ": " << written.Err().text << "\n";
        return kExitFailed;
    }
    // Problems do not hold the page back: it is already written, each problem is a warning on
    // `err`, and the exit code becomes kExitFailed.
    const auto problems = report.Problems();
    for (const std::string& problem : problems) err << "warning: " << problem << "\n";
    out << "wrote " << args.output << "\n";
    return problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
