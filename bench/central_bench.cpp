/*
 * Measures how fast the command-line tool sends a ledger to PostgreSQL, and how long the same push
 * takes once everything is there. One ledger file is written into the shared test server's folder;
 * then each of three new databases gets two pushes, run as child processes and timed from outside.
 * The medians become a single row. Any failure sets the error and returns before that row is
 * added.
 */
#include "bench/central_bench.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench/child_process.h"
#include "bench/ledger_bench.h"
#include "support/pg_server.h"

namespace tolv::bench {

namespace {

const std::string kSection = "The central database";
// The row's text below spells this number out and has to change with it.
constexpr std::size_t kRecords = 50'000;

}  // namespace

bool AddCentralFigures(FigurePage& page, const Programs& programs, std::string& error) {
    Result<test::PgServer*> server = test::PgServer::Shared();
    if (!server) {
        error = "no PostgreSQL server to send to: " + server.Err().text;
        return false;
    }
    const std::string ledger = server.Value()->Folder() + "/catch-up.jsonl";
    if (MakeLedger(ledger, kRecords) == 0) {
        error = "the ledger to send could not be written";
        return false;
    }
    // Each run into an empty database: the whole ledger is sent each time.
    std::vector<double> catchUp, again;
    for (int i = 0; i < 3; ++i) {
        Result<std::string> database = server.Value()->NewDatabase();
        if (!database) {
            error = database.Err().text;
            return false;
        }
        const std::string conninfo = server.Value()->ConnInfo(database.Value());
        // The order matters: the first push fills the database, and the second must find it full.
        for (std::vector<double>* times : {&catchUp, &again}) {
            const ChildResult run = RunChild({{programs.cli, "ledger", "push", ledger, "--central", conninfo}});
            if (!run.started || run.exitCode != 0) {
                error = "`tolv-update ledger push` failed (exit " + std::to_string(run.exitCode) + ")";
                return false;
            }
            times->push_back(run.wallMs);
        }
    }
    std::remove(ledger.c_str());
    // Wall times are in ms: a median of 8000 ms gives 50000 / 8 = 6250 records/s, and the goal
    // allows up to 10 s.
    const double perSecond = kRecords / (Median(catchUp) / 1000.0);
    page.Add(kSection, {"`tolv-update ledger push` of a ledger of 50000 records to an empty database: records/s",
                        "≥ 5000/s", Fixed(perSecond, 0) + "/s",
                        Fixed(Median(again) / 1000.0, 2) + " s (the same push again: nothing to send)",
                        Median(catchUp) / Median(again), perSecond >= 5000,
                        "median of 3 runs, each into a new database of a local server (fsync off); the file's chain "
                        "is checked, then 1000 records a transaction: " +
                            Fixed(Median(catchUp) / 1000.0, 2) + " s in all"});
    return true;
}

}  // namespace tolv::bench
