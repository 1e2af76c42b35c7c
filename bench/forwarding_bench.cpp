/*
 * Runs the same sixteen simulated stations twice, first sending to a fresh PostgreSQL database and
 * then with no database, and turns the outcome into two rows of the page. The database has to be
 * set up before any station starts, because the arrival time is a column added to its records
 * table. The first run leaves its records there for the delay percentiles, while both runs give
 * CPU times for the second row. A step that fails sets the error text and ends the function before
 * a row is added.
 */
#include "bench/forwarding_bench.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "support/pg_server.h"

namespace tolv::bench {

namespace {

const std::string kSection = "The central database";
constexpr int kStations = 16;
constexpr int kSeconds = 10;

// Ten ports, a device already up to date plugged into each every 100 ms:
// about seventy records a second a station.
std::string BusyScenario() {
    // Each port starts 10 later than the one before, so the devices don't all come at once: port 3
    // gets at=30 and leave=100, port 9 gets at=90 and leave=160.
    std::string scenario;
    for (int port = 0; port < 10; ++port) {
        if (!scenario.empty()) scenario += ";";
        scenario += "port=" + std::to_string(port) + ",serial=P" + std::to_string(port) +
                    "-#,rel=0x0144,at=" + std::to_string(port * 10) + ",leave=" + std::to_string(port * 10 + 70) +
                    ",repeat=100000:100";
    }
    return scenario;
}

struct Run {
    // Filled only after every station has started, so it holds either all of them or nothing.
    std::vector<double> cpuMs;  // each station's, over the same span
    std::size_t records = 0;
};

// Sixteen stations for kSeconds, with `central` (empty: none).
bool RunStations(const Programs& programs, const std::string& folder, const std::string& central, Run& run,
                 std::string& error) {
    std::vector<std::unique_ptr<Child>> stations;
    const std::string scenario = BusyScenario();
    for (int s = 0; s < kStations; ++s) {
        // Both runs write into one folder, so the prefix keeps their ledgers apart: sends0.jsonl
        // and alone0.jsonl. Without it the second run would open ledgers that already hold the
        // first run's records.
        const std::string name = (central.empty() ? "alone" : "sends") + std::to_string(s);
        std::vector<std::string> argv = {programs.cli, "station",  "--simulate",
                                         scenario,     "--ledger", folder + "/" + name + ".jsonl",
                                         "--name",     name,       "--quiet"};
        if (!central.empty()) {
            argv.push_back("--central");
            argv.push_back(central);
        }
        stations.push_back(std::make_unique<Child>(ChildOptions{argv}));
        if (!stations.back()->Started()) {
            error = "a station would not start";
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    // Read while the stations still run, and before the first is stopped, so that the work of
    // shutting down stays out of the figure.
    for (auto& station : stations) run.cpuMs.push_back(station->CpuMsNow());
    // All are asked to stop before any is waited for, so they wind down side by side instead of
    // one after another.
    for (auto& station : stations) station->Stop();
    for (auto& station : stations) {
        const ChildResult ended = station->Wait();
        if (ended.exitCode != 0) {
            error = "a station ended with exit " + std::to_string(ended.exitCode);
            return false;
        }
    }
    return true;
}

// A failed query gives an empty string, which the caller has to tell from an answer.
std::string Query(const test::PgServer& server, const std::string& database, const std::string& sql) {
    Result<std::string> value = server.Value(database, sql);
    return value ? value.Value() : std::string();
}

}  // namespace

bool AddForwardingFigures(FigurePage& page, const Programs& programs, std::string& error) {
    Result<test::PgServer*> server = test::PgServer::Shared();
    if (!server) {
        error = "no PostgreSQL server to send to: " + server.Err().text;
        return false;
    }
    test::PgServer& pg = *server.Value();
    Result<std::string> database = pg.NewDatabase();
    if (!database) {
        error = database.Err().text;
        return false;
    }
    const std::string conninfo = pg.ConnInfo(database.Value());
    // This comes first because the ALTER TABLE below needs tolv.records to exist.
    const ChildResult init = RunChild({{programs.cli, "ledger", "init-central", conninfo}});
    // When each row arrived, in the benchmark's database only: the product's
    // schema keeps what the stations say, not when the server heard it.
    if (init.exitCode != 0 ||
        !pg.Run(database.Value(),
                "ALTER TABLE tolv.records ADD COLUMN arrived timestamptz DEFAULT clock_timestamp()")) {
        error = "the benchmark's database could not be prepared";
        return false;
    }
    // A writable array, since mkdtemp puts the folder's real name over the X's.
    char folderTemplate[] = "/tmp/tolv-forwarding-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        error = "no folder for the ledgers";
        return false;
    }
    const std::string folder = folderTemplate;
    Run sending, alone;
    // The run without the database is skipped when the sending one fails, so the error text stays
    // that of the first failure.
    const bool ran =
        RunStations(programs, folder, conninfo, sending, error) && RunStations(programs, folder, "", alone, error);
    // Removed before the result is looked at, so a failed run leaves no folder behind either.
    std::system(("rm -rf '" + folder + "'").c_str());
    if (!ran) return false;

    // A record's `time` is when its insertion ended, just before it was
    // written to the ledger.
    const std::string delay = "extract(epoch FROM arrived - time) * 1000";
    // percentile_disc picks a delay that really occurred and does not interpolate between two.
    const double p50 =
        std::atof(Query(pg, database.Value(),
                        "SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY " + delay + ") FROM tolv.records")
                      .c_str());
    const double p99 =
        std::atof(Query(pg, database.Value(),
                        "SELECT percentile_disc(0.99) WITHIN GROUP (ORDER BY " + delay + ") FROM tolv.records")
                      .c_str());
    const std::string rows = Query(pg, database.Value(), "SELECT count(*) FROM tolv.records");
    // An empty table has no percentiles, and atof turns an empty answer into 0. Stopping here
    // keeps that 0 from being shown as a delay.
    if (rows.empty() || rows == "0") {
        error = "no record reached the database";
        return false;
    }
    const std::string what = std::to_string(kStations) + " `tolv-update station --central` processes, " +
                             std::to_string(kSeconds) + " s, ten ports each with a device every 100 ms";
    // The divisor is at least 1 ms, so a tiny or zero p50 cannot blow up the ratio: a p99 of 40
    // over a p50 of 0.4 gives 40, not 100.
    page.Add(kSection,
             {"A record's arrival in the database after it is written locally, with " + what + ": p99", "≤ 1 s",
              Fixed(p99, 0) + " ms", Fixed(p50, 0) + " ms (p50)", p99 / std::max(p50, 1.0), p99 <= 1000,
              rows + " records; the server's clock_timestamp() at the insert against the record's `time`, "
                     "one machine, a local server (fsync off)"});
    // With sixteen values this is the ninth smallest, values[8] once sorted.
    const double withMs = Median(sending.cpuMs);
    const double withoutMs = Median(alone.cpuMs);
    page.Add(
        kSection,
        {"CPU time of a station with sending to the central database, " + what, "none set", Fixed(withMs, 0) + " ms",
         Fixed(withoutMs, 0) + " ms (the same stations without --central)", withMs / withoutMs, std::nullopt,
         "median over the 16 stations of user + system time over the " + std::to_string(kSeconds) + " s"});
    return true;
}

}  // namespace tolv::bench
