// `tolv-update ledger init-central`, `ledger push` and `ledger verify
// --central` as a script sees them, against a real PostgreSQL server: what
// they print, their exit codes, and what the database holds after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "cli_tool.h"
#include "session/ledger.h"
#include "support/pg_server.h"

namespace tolv::cli {
namespace {

using test::Lines;
using test::ReadFile;
using test::RunTool;
using test::TempDir;
using test::ToolRun;
using test::WriteFile;
using tolv::test::PgServer;

// Runs the ledger commands against a PostgreSQL database made anew for each test, and compares
// exit code, stdout and stderr with the exact text expected. Ledger files are written with the
// Ledger class in a temporary directory, then pushed with the tool. Tests then spoil either the
// file or the database, and check what the next push or verify says about it. Direct SQL, past the
// tool, makes the changes and reads back which records are held. SetUp must have run before the
// connection string or the server is used.
class CliCentral : public ::testing::Test {
protected:
    // Replaces the database name and the connection string together, so a test may call it again
    // to go on with an empty database. If it fails, gtest does not run the test's body.
    void SetUp() override {
        Result<tolv::test::PgDatabase> database = tolv::test::NewPgDatabase();
        ASSERT_TRUE(database) << database.Err().text;
        server_ = database->server;
        database_ = database->name;
        conninfo_ = server_->ConnInfo(database_);
    }

    // Appends `n` records to the ledger at `path` (made when missing), as
    // a station of `name` would.
    void Append(const std::string& path, int n, const std::string& name = "bench-7", int salt = 0) {
        // The ledger is open only within this function, so it is closed again before the tool
        // reads the file. With `n` at 0 the loop does nothing, but the ledger is still opened.
        Result<Ledger::Opened> opened = Ledger::Open(path);
        ASSERT_TRUE(opened) << opened.Err().text;
        for (int i = 0; i < n; ++i) {
            // Sample numbers start at `salt` on each call. A different salt therefore gives other
            // contents under the same record numbers: salt 100 puts sample 100 into record 1,
            // where salt 0 puts sample 0.
            LedgerEntry entry = test::SampleLedgerEntry(i + salt);
            entry.station = name;
            ASSERT_TRUE(opened->ledger->Append(entry));
        }
    }

    // Lists what the database holds as "station:seq" pairs in a fixed order, for instance
    // "bench-7:1,bench-7:2". string_agg yields NULL when there are no rows; coalesce turns that
    // into an empty string.
    std::string Held() const {
        return server_
            ->Value(database_,
                    "SELECT coalesce(string_agg(station || ':' || seq, ',' ORDER BY station, seq), '') "
                    "FROM tolv.records")
            .Value();
    }

    TempDir dir_;
    PgServer* server_ = nullptr;
    std::string database_;
    std::string conninfo_;
};

TEST_F(CliCentral, InitPushAgainAndVerifySayWhatTheDatabaseHolds) {
    const std::string file = dir_.File("bench-7.jsonl");
    struct Step {
        std::vector<std::string> args;
        int append;  // records appended to the ledger before the step
        int code;
        std::string out;
    };
    // The steps build on one another and cannot be reordered. Five records are appended and sent;
    // three more make eight, of which the push sends 3 and finds 5 there; a third push sends
    // nothing.
    const Step steps[] = {
        {{"ledger", "init-central", conninfo_}, 0, kExitOk, "the central database's schema is made, version 1\n"},
        {{"ledger", "init-central", conninfo_}, 0, kExitOk, "the central database's schema is there, version 1\n"},
        {{"ledger", "push", file, "--central", conninfo_}, 0, kExitOk, file + ": no record to send\n"},
        {{"ledger", "push", file, "--central", conninfo_},
         5,
         kExitOk,
         file + ": station bench-7: 5 sent, 0 already there; the central database holds records 1 to 5\n"},
        {{"ledger", "push", file, "--central", conninfo_},
         3,
         kExitOk,
         file + ": station bench-7: 3 sent, 5 already there; the central database holds records 1 to 8\n"},
        {{"ledger", "push", file, "--central", conninfo_},
         0,
         kExitOk,
         file + ": station bench-7: 0 sent, 8 already there; the central database holds records 1 to 8\n"},
        {{"ledger", "verify", "--central", conninfo_}, 0, kExitOk, "central: station bench-7: intact, 8 records\n"},
        {{"ledger", "verify", "--central", conninfo_, "--station", "bench-7", file},
         0,
         kExitOk,
         "central: station bench-7: intact, 8 records\n" + file +
             ": the central database holds the same 8 records of station bench-7\n"},
        {{"ledger", "verify", "--central", conninfo_, "--station", "bench-9"},
         0,
         kExitFailed,
         "central: station bench-9: no record\n"},
    };
    for (const Step& step : steps) {
        // Called for every step, also with 0 records, so the ledger exists by the time the first
        // push reads it and finds no record to send.
        Append(file, step.append);
        const ToolRun run = RunTool(step.args);
        EXPECT_EQ(run.code, step.code) << step.args[1] << ": " << run.err;
        EXPECT_EQ(run.out, step.out) << step.args[1];
        // Nothing goes to stderr, not even for the unknown station bench-9: that finding is the
        // command's regular output, and only the exit code marks it as a failure.
        EXPECT_EQ(run.err, "") << step.args[1];
    }
    // A station writing its next record as the push reads the file.
    WriteFile(file, ReadFile(file) + "{\"seq\":9,\"time\":\"2027");
    const ToolRun torn = RunTool({"ledger", "push", file, "--central", conninfo_});
    EXPECT_EQ(torn.code, kExitOk) << torn.err;
    EXPECT_EQ(torn.out, file +
                            ": station bench-7: 0 sent, 8 already there; the central database holds records 1 to "
                            "8; the last line is cut short and was not sent\n");
    // A second station goes beside the first; a push creates the schema it
    // needs (here it is there).
    const std::string other = dir_.File("bench-8.jsonl");
    Append(other, 2, "bench-8", 50);
    EXPECT_EQ(RunTool({"ledger", "push", other, "--central", conninfo_}).code, kExitOk);
    // Without `--station`, verify goes through all stations in the database, while the file is
    // compared only with the records of its own station.
    const ToolRun all = RunTool({"ledger", "verify", "--central", conninfo_, other});
    EXPECT_EQ(all.code, kExitOk) << all.err;
    EXPECT_EQ(all.out, "central: station bench-7: intact, 8 records\ncentral: station bench-8: intact, 2 records\n" +
                           other + ": the central database holds the same 2 records of station bench-8\n");
}

TEST_F(CliCentral, APushThatWouldNotChainIsRefusedNamingTheRecordAndSendsNothing) {
    const std::string file = dir_.File("bench-7.jsonl");
    Append(file, 4);
    ASSERT_EQ(RunTool({"ledger", "push", file, "--central", conninfo_}).code, kExitOk);

    struct Case {
        const char* name;
        // Writes the ledger that is to be refused at the given path, or nothing at all for the
        // case without a ledger.
        std::function<void(const std::string& path)> make;
        std::string err;  // after "error: "
    };
    const Case cases[] = {
        {"a second station with the same name, further on",
         [&](const std::string& path) { Append(path, 6, "bench-7", 100); },
         "station bench-7, record 4: it does not follow record 3 of the central database (a rewritten ledger, or a "
         "second station with the same name)"},
        {"a rewritten ledger, shorter", [&](const std::string& path) { Append(path, 1, "bench-7", 100); },
         "station bench-7, record 1: the central database holds another record with this number"},
        {"a broken chain",
         [&](const std::string& path) {
             const std::vector<std::string> lines = Lines(ReadFile(file));
             WriteFile(path, lines[0] + "\n" + lines[2] + "\n");
         },
         "the ledger %: line 2: its sequence number is 3 where 2 was expected: a line before it was removed, or lines "
         "were moved; nothing was sent\n"},
        {"no ledger", [&](const std::string&) {}, "cannot read the ledger %"},
    };
    for (const Case& c : cases) {
        // The distance from the start of the array is the case's index, which gives each case its
        // own file. This needs `c` to be a reference into the array, not a copy.
        const std::string path = dir_.File(std::string("other-") + std::to_string(&c - cases) + ".jsonl");
        c.make(path);
        std::string expected = "error: " + c.err;
        // The path is known only at run time, so the texts hold a '%' in its place. A case has one
        // at most, and a single replacement is enough.
        if (const std::size_t at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path);
        const ToolRun run = RunTool({"ledger", "push", path, "--central", conninfo_});
        EXPECT_EQ(run.code, kExitFailed) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err.rfind(expected, 0), 0u) << c.name << ": " << run.err;
        // The four records pushed at the start are still the only ones. A refused push must add
        // nothing, not even those of its records that came before the bad one.
        EXPECT_EQ(Held(), "bench-7:1,bench-7:2,bench-7:3,bench-7:4") << c.name;
    }
}

TEST_F(CliCentral, VerifyFindsWhatWasChangedTakenOrAddedInTheDatabase) {
    const std::string full = dir_.File("full.jsonl");
    Append(full, 6);
    const std::vector<std::string> lines = Lines(ReadFile(full));
    const std::string shorter = dir_.File("shorter.jsonl");
    // The first five lines unchanged, so this is a valid ledger in itself, one record behind the
    // full one.
    WriteFile(shorter, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n");

    struct Case {
        const char* name;
        const char* sql;   // done to the database after the push; nullptr: nothing
        bool withShorter;  // compared with a file of the first 5 records, not all 6
        std::string out;   // % is the file
    };
    // Record 3 holds sample 2, as samples count from 0, so 'SN-2' is replaced there. Deleting the
    // last record leaves a chain that is still intact by itself; only the comparison with the file
    // reveals the loss.
    const Case cases[] = {
        {"a changed row", "UPDATE tolv.records SET line = replace(line, 'SN-2', 'SN-Z') WHERE seq = 3", false,
         "central: station bench-7: record 3: it was changed: its text does not match its digest (2 intact records "
         "before it)\n%: record 3 differs between the file and the central database\n"},
        {"the last record missing", "DELETE FROM tolv.records WHERE seq = 6", false,
         "central: station bench-7: intact, 5 records\n%: record 6 is in the file but not in the central database\n"},
        {"a record missing in the middle", "DELETE FROM tolv.records WHERE seq IN (2, 3)", false,
         "central: station bench-7: record 2: the row numbered 4 is where record 2 should be: a record is missing or "
         "was renumbered (1 intact records before it)\n%: 2 records, the first of them record 2, are in the file but "
         "not in the central database\n"},
        {"a row renumbered", "UPDATE tolv.records SET seq = 9 WHERE seq = 6", false,
         "central: station bench-7: record 6: the row numbered 9 is where record 6 should be: a record is missing or "
         "was renumbered (5 intact records before it)\n%: record 6 is in the file but not in the central database\n"
         "%: records 7 to 9 are in the central database but not in the file\n"},
        {"one extra in the database", nullptr, true,
         "central: station bench-7: intact, 6 records\n%: record 6 is in the central database but not in the file\n"},
    };
    for (const Case& c : cases) {
        // Each case needs a database that the case before it has not changed, so the fixture's own
        // setup is called again. The push and the verify below use the new connection string it
        // leaves behind.
        SetUp();
        ASSERT_EQ(RunTool({"ledger", "push", full, "--central", conninfo_}).code, kExitOk) << c.name;
        if (c.sql) {
            ASSERT_TRUE(server_->Run(database_, c.sql)) << c.name;
        }
        const std::string file = c.withShorter ? shorter : full;
        std::string expected = c.out;
        // Unlike the test above, a text here can name the file several times, so the search starts
        // over until no '%' is left. The path itself must hold none, or the loop would not end.
        for (std::size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, file);
        const ToolRun run = RunTool({"ledger", "verify", "--central", conninfo_, file});
        EXPECT_EQ(run.code, kExitFailed) << c.name;
        EXPECT_EQ(run.out, expected) << c.name;
        // Differences are what verify was asked to find, so they belong on stdout; stderr stays
        // empty although the exit code is a failure.
        EXPECT_EQ(run.err, "") << c.name;
    }
}

TEST_F(CliCentral, CommandLinesThatCannotBeUsedExit64AndADatabaseThatCannotBeUsedExits1) {
    const std::string file = dir_.File("bench-7.jsonl");
    Append(file, 1);
    // The role can log in but is given no right to create a schema here. It stands for a station
    // whose account may not set up the central database.
    ASSERT_TRUE(server_->Run(database_, "CREATE ROLE cli_reader LOGIN"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // its start
    };
    // The database has no tolv schema throughout, and no case may leave one behind. Unusable
    // command lines must give the usage code, while a server or role that does not serve gives the
    // general failure.
    const Case cases[] = {
        {{"ledger", "push", file}, kExitUsage, "tolv-update: --central is required"},
        {{"ledger", "push", file, "--central", "host=db password=hunter2"},
         kExitUsage,
         "tolv-update: the connection string holds a password, which would show in the process list and in logs"},
        {{"ledger", "push", file, "--central", "postgresql://station:hunter2@db/line"},
         kExitUsage,
         "tolv-update: the connection string holds a password"},
        {{"ledger", "init-central"}, kExitUsage, "tolv-update: CONNINFO is required"},
        {{"ledger", "init-central", "dbname='line"},
         kExitUsage,
         "tolv-update: the connection string cannot be read: unterminated quoted string"},
        {{"ledger", "verify"}, kExitUsage, "tolv-update: FILE is required (see tolv-update --help)\n"},
        {{"ledger", "verify", "--station", "bench-7", file}, kExitUsage, "tolv-update: --station requires --central"},
        {{"ledger", "verify", "--central", conninfo_, "--json"}, kExitUsage, "tolv-update: --json excludes --central"},
        {{"ledger", "verify", "--central", conninfo_, "--records", "3", file},
         kExitUsage,
         "tolv-update: --records and --last-hash are not for --central"},
        {{"ledger", "push", file, "--central", server_->ConnInfo("nowhere")},
         kExitFailed,
         "error: cannot connect to the central database: "},
        {{"ledger", "init-central", server_->ConnInfo(database_, "cli_reader")},
         kExitFailed,
         "error: the central database has no tolv schema yet, and this role may not create it"},
        {{"ledger", "push", file, "--central", server_->ConnInfo(database_, "cli_reader")},
         kExitFailed,
         "error: the central database has no tolv schema yet, and this role may not create it"},
        {{"ledger", "verify", "--central", server_->ConnInfo(database_, "cli_reader")},
         kExitFailed,
         "error: the central database has no tolv schema (run `tolv-update ledger init-central` once)"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.code, c.code) << c.args.back() << ": " << run.err;
        // Only the start is compared, since what follows can come from the server or its library
        // and vary.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << c.args.back() << ": " << run.err;
        // A password given in a connection string must not be repeated in the message that refuses
        // it, as that would put it in the logs after all.
        EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // to_regclass gives NULL for a table that does not exist, and "t" is PostgreSQL's text for
    // true. So none of the commands above created the schema, not even the push, which makes it
    // when the role may.
    EXPECT_EQ(server_->Value(database_, "SELECT to_regclass('tolv.records') IS NULL").Value(), "t");
}

}  // namespace
}  // namespace tolv::cli
