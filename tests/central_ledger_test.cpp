// The central database against a real PostgreSQL server: records pushed in
// order and read back, batches that must be refused whole (a rewritten
// ledger, a second station with one name, a gap), connection strings and
// roles that cannot be used.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli_tool.h"
#include "session/central_ledger.h"
#include "session/ledger.h"
#include "support/pg_server.h"
#include "update/sha256.h"

namespace tolv {
namespace {

using test::PgServer;

// `n` records of `station`'s ledger, from seq `first`, chained to `prev`;
// `salt` makes another ledger's records (another serial in each).
std::vector<std::string> Records(const std::string& station, int n, int salt = 0, std::size_t first = 1,
                                 std::string prev = kLedgerFirstPrev) {
    std::vector<std::string> lines;
    const auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 57));
    for (int i = 0; i < n; ++i) {
        LedgerEntry entry = cli::test::SampleLedgerEntry(i + salt * 1000);
        entry.station = station;
        entry.started = start + std::chrono::minutes(10 * (first + i));
        entry.ended = entry.started + std::chrono::seconds(30);
        lines.push_back(Ledger::LineFor(entry, first + i, prev));
        prev = lines.back().substr(lines.back().size() - 66, 64);
    }
    return lines;
}

// `line` with `from` made `to`, and its hash made again to match: a record
// whose chain holds, with a value nobody would write.
std::string Resealed(const std::string& line, const std::string& from, const std::string& to) {
    std::string body = line.substr(0, line.size() - 75) + "}";
    body.replace(body.find(from), from.size(), to);
    const auto digest = Sha256(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return body.substr(0, body.size() - 1) + ",\"hash\":\"" + HexText(*digest) + "\"}";
}

std::vector<std::string> Slice(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    return {lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to)};
}

class Central : public ::testing::Test {
protected:
    void SetUp() override {
        Result<test::PgDatabase> database = test::NewPgDatabase();
        ASSERT_TRUE(database) << database.Err().text;
        server_ = database->server;
        database_ = database->name;
    }

    std::unique_ptr<CentralLedger> Connect(const std::string& user = "postgres") {
        Result<std::unique_ptr<CentralLedger>> central = CentralLedger::Connect(server_->ConnInfo(database_, user));
        EXPECT_TRUE(central) << central.Err().text;
        return central ? std::move(central).Value() : nullptr;
    }

    std::unique_ptr<CentralLedger> WithSchema() {
        auto central = Connect();
        const Status made = central->EnsureSchema();
        EXPECT_TRUE(made) << made.Err().text;
        return central;
    }

    std::vector<CentralRecord> All(CentralLedger& central, const CentralFilter& filter = {}) {
        std::vector<CentralRecord> records;
        const Status read = central.Read(filter, [&](const CentralRecord& record) {
            records.push_back(record);
            return true;
        });
        EXPECT_TRUE(read) << read.Err().text;
        return records;
    }

    PgServer* server_ = nullptr;
    std::string database_;
};

TEST_F(Central, RecordsArriveOnceInOrderAndComeBackAsWrittenWithTheirFieldsAsColumns) {
    auto central = WithSchema();
    ASSERT_TRUE(central);
    // A name a query pasted together would trip on.
    const std::string odd = "line 2 'b'; DROP TABLE tolv.records; --";
    const auto a = Records("bench-7", 8);
    const auto b = Records(odd, 3, 1);
    EXPECT_EQ(central->LastSeq("bench-7").Value(), 0u);

    struct Step {
        std::string station;
        std::vector<std::string> lines;
        std::size_t sent, already;
        std::uint64_t last;
    };
    const Step steps[] = {
        {"bench-7", Slice(a, 0, 5), 5, 0, 5},
        {"bench-7", Slice(a, 0, 5), 0, 5, 5},  // sent again after a lost answer
        {"bench-7", Slice(a, 3, 8), 3, 2, 8},  // overlapping what is there
        {odd, b, 3, 0, 3},
        {"bench-7", {}, 0, 0, 8},
    };
    for (const Step& step : steps) {
        Result<CentralPushed> pushed = central->Push(step.station, step.lines);
        ASSERT_TRUE(pushed) << pushed.Err().text;
        EXPECT_EQ(pushed->sent, step.sent);
        EXPECT_EQ(pushed->already, step.already);
        EXPECT_EQ(pushed->lastSeq, step.last);
        EXPECT_EQ(central->LastSeq(step.station).Value(), step.last);
    }

    EXPECT_EQ(central->Stations().Value(), (std::vector<std::string>{"bench-7", odd}));
    std::vector<std::string> expected;
    for (const auto& line : a) expected.push_back("bench-7 " + line);
    for (const auto& line : b) expected.push_back(odd + " " + line);
    std::vector<std::string> read;
    for (const CentralRecord& record : All(*central)) {
        read.push_back(record.station + " " + record.line);
        EXPECT_EQ(record.line.find("\"seq\":" + std::to_string(record.seq) + ","), 1u) << record.line;
    }
    EXPECT_EQ(read, expected);

    // The columns a query of all stations asks.
    EXPECT_EQ(server_
                  ->Value(database_,
                          "SELECT concat_ws('|', serial, result, kind, version_before, version_after, location, "
                          "duration_ms, to_char(time AT TIME ZONE 'UTC', 'HH24:MI:SS'), prev = (SELECT hash FROM "
                          "tolv.records WHERE seq = 2 AND station = 'bench-7')) FROM tolv.records "
                          "WHERE station = 'bench-7' AND seq = 3")
                  .Value(),
              "SN-2|updated|2|2.03|2.05|port:2|30000|00:30:30|t");
    EXPECT_EQ(
        server_->Value(database_, "SELECT sum(records) FROM tolv.results_per_hour WHERE result = 'updated'").Value(),
        "11");
}

TEST_F(Central, ReadLetsThroughWhatTheFilterAsksAndStopsWhenTold) {
    auto central = WithSchema();
    ASSERT_TRUE(central);
    ASSERT_TRUE(central->Push("bench-7", Records("bench-7", 6)));
    ASSERT_TRUE(central->Push("bench-8", Records("bench-8", 6, 1)));
    const auto at = [](int seq) {
        // record `seq` ended 10 * seq minutes and 30 s after the start of Records
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 57)) +
               std::chrono::minutes(10 * seq);
    };
    struct Case {
        const char* name;
        CentralFilter filter;
        std::vector<std::string> expected;  // station:seq
    };
    const Case cases[] = {
        {"one station",
         {{"bench-8"}, {}, {}},
         {"bench-8:1", "bench-8:2", "bench-8:3", "bench-8:4", "bench-8:5", "bench-8:6"}},
        {"since and until", {{}, at(3), at(5)}, {"bench-7:3", "bench-7:4", "bench-8:3", "bench-8:4"}},
        {"a station and since", {{"bench-7", "nowhere"}, at(5), {}}, {"bench-7:5", "bench-7:6"}},
        {"nothing there", {{"nowhere"}, {}, {}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const CentralRecord& record : All(*central, c.filter)) {
            got.push_back(record.station + ":" + std::to_string(record.seq));
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }

    int seen = 0;
    ASSERT_TRUE(central->Read({}, [&](const CentralRecord&) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
    // The connection is usable after a read stopped early.
    EXPECT_EQ(central->LastSeq("bench-8").Value(), 6u);
    const auto range = central->Records("bench-7", 2, 4);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->size(), 3u);
    EXPECT_EQ(range->front().seq, 2u);
    EXPECT_EQ(range->back().line, Records("bench-7", 6)[3]);
}

TEST_F(Central, ABatchThatCannotBeTheStationsNextRecordsIsRefusedWholeNamingTheRecord) {
    const auto a = Records("bench-7", 6);
    const auto rewritten = Records("bench-7", 6, 1);
    // A second station named bench-7 whose ledger happens to reach record 4
    // on a chain of its own.
    const auto twin = Records("bench-7", 3, 2, 4, rewritten[2].substr(rewritten[2].size() - 66, 64));
    auto changed = Slice(a, 3, 6);
    changed[1].replace(changed[1].find("SN-4"), 4, "SN-X");
    // More records than one statement takes: the conflict is found after
    // the new ones were written, which must go too.
    const auto big = Records("bench-7", 2500);
    std::vector<std::string> longFork = Slice(big, 0, 1000);
    const auto fork = Records("bench-7", 1500, 4, 1001, big[999].substr(big[999].size() - 66, 64));
    longFork.insert(longFork.end(), fork.begin(), fork.end());
    std::vector<std::string> mixed = Slice(a, 0, 3);
    const auto forked = Records("bench-7", 3, 3, 4, a[2].substr(a[2].size() - 66, 64));
    mixed.insert(mixed.end(), forked.begin(), forked.end());

    struct Case {
        const char* name;
        std::vector<std::string> there;  // pushed first (records 1..)
        std::vector<std::string> batch;
        std::string station;
        const char* says;
    };
    const Case cases[] = {
        {"a rewritten ledger", Slice(a, 0, 3), rewritten, "bench-7",
         "station bench-7, record 1: the central database holds another record with this number"},
        {"a second station with the same name", Slice(a, 0, 3), twin, "bench-7",
         "station bench-7, record 4: it does not follow record 3 of the central database"},
        {"the same up to a record, then another", Slice(a, 0, 5), mixed, "bench-7",
         "station bench-7, record 4: the central database holds another record with this number"},
        {"a long batch, another ledger from record 1001", Slice(big, 0, 1500), longFork, "bench-7",
         "station bench-7, record 1001: the central database holds another record with this number"},
        {"a gap", Slice(a, 0, 3), Slice(a, 4, 6), "bench-7",
         "station bench-7, record 5: the central database holds its records up to 3 only"},
        {"a changed line", Slice(a, 0, 3), changed, "bench-7",
         "station bench-7, record 5: it is not the next record of the ledger (it was changed"},
        {"records out of order",
         Slice(a, 0, 3),
         {a[3], a[5], a[4]},
         "bench-7",
         "station bench-7, record 5: it is not the next record of the ledger (its sequence number is 6"},
        {"another station's records",
         {},
         Records("bench-8", 2),
         "bench-7",
         "station bench-7, record 1: it is a record of another station (bench-8)"},
        {"not a record",
         {},
         {"{\"seq\":1,\"prev\":\"" + kLedgerFirstPrev + "\"}"},
         "bench-7",
         "station bench-7, record 1: it is not the next record"},
        {"a time the database cannot read",
         {},
         {Resealed(a[0], "\"time\":\"", "\"time\":\"x")},
         "bench-7",
         "cannot write to the central database: invalid input syntax for type timestamp with time zone"},
        {"not JSON", {}, {"hello"}, "bench-7", "station bench-7: the first line is not a ledger record"},
    };
    for (const Case& c : cases) {
        SetUp();
        auto central = WithSchema();
        ASSERT_TRUE(central);
        if (!c.there.empty()) {
            ASSERT_TRUE(central->Push("bench-7", c.there)) << c.name;
        }
        const std::string before =
            server_->Value(database_, "SELECT string_agg(seq || hash, ',' ORDER BY seq) FROM tolv.records").Value();

        Result<CentralPushed> pushed = central->Push(c.station, c.batch);
        ASSERT_FALSE(pushed) << c.name;
        EXPECT_EQ(pushed.Err().kind, FailureKind::Invalid) << c.name;
        EXPECT_EQ(pushed.Err().text.rfind(c.says, 0), 0u) << c.name << ": " << pushed.Err().text;
        EXPECT_EQ(
            server_->Value(database_, "SELECT string_agg(seq || hash, ',' ORDER BY seq) FROM tolv.records").Value(),
            before)
            << c.name;
        // The connection goes on after a refusal.
        EXPECT_EQ(central->LastSeq("bench-7").Value(), c.there.size()) << c.name;
    }
}

TEST_F(Central, ConnectionsThatCannotBeMadeSayWhyInOneLine) {
    ASSERT_TRUE(server_->Run(database_, "CREATE ROLE station LOGIN PASSWORD 'right'"));
    const std::string passfile = server_->Folder() + "/pgpass-" + database_;
    const auto withPassword = [&](const std::string& password) {
        std::ofstream(passfile) << "127.0.0.1:*:*:station:" << password << "\n";
        std::filesystem::permissions(passfile,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    const std::optional<std::string> saved =
        std::getenv("PGPASSFILE") ? std::optional<std::string>(std::getenv("PGPASSFILE")) : std::nullopt;
    setenv("PGPASSFILE", passfile.c_str(), 1);

    struct Case {
        const char* name;
        std::string conninfo;
        const char* password;  // in PGPASSFILE; nullptr: none
        FailureKind kind;
        std::vector<std::string> says;  // empty: it connects
    };
    const Case cases[] = {
        {"the password from PGPASSFILE", server_->TcpConnInfo(database_, "station"), "right", FailureKind::Other, {}},
        {"a URI",
         "postgresql://postgres@/" + database_ + "?host=" + server_->Folder() +
             "&port=" + std::to_string(server_->Port()),
         nullptr,
         FailureKind::Other,
         {}},
        {"a wrong password",
         server_->TcpConnInfo(database_, "station"),
         "wrong",
         FailureKind::Io,
         {"cannot connect to the central database: ", "password authentication failed for user \"station\""}},
        {"no password at all",
         server_->TcpConnInfo(database_, "station"),
         nullptr,
         FailureKind::Io,
         {"cannot connect to the central database: ", "no password supplied"}},
        {"no such database",
         server_->ConnInfo("nowhere"),
         nullptr,
         FailureKind::Io,
         {"cannot connect to the central database: ", "database \"nowhere\" does not exist"}},
        {"nothing listening",
         "host=127.0.0.1 port=1 dbname=x",
         nullptr,
         FailureKind::Io,
         {"cannot connect to the central database: ", "Connection refused"}},
        {"a bad string",
         "host=db dbname='line",
         nullptr,
         FailureKind::Usage,
         {"the connection string cannot be read: ", "unterminated quoted string"}},
        {"a bad URI",
         "postgresql://[::1/line",
         nullptr,
         FailureKind::Usage,
         {"the connection string cannot be read: ", "matching"}},
        {"a password in it",
         server_->TcpConnInfo(database_, "station") + " password=right",
         nullptr,
         FailureKind::Usage,
         {"the connection string holds a password", "~/.pgpass"}},
        {"a password in a URI",
         "postgresql://station:right@127.0.0.1/line",
         nullptr,
         FailureKind::Usage,
         {"the connection string holds a password"}},
        {"an empty password",
         "host=db password=",
         nullptr,
         FailureKind::Usage,
         {"the connection string holds a password"}},
    };
    for (const Case& c : cases) {
        if (c.password) {
            withPassword(c.password);
        } else {
            std::filesystem::remove(passfile);
        }
        Result<std::unique_ptr<CentralLedger>> central = CentralLedger::Connect(c.conninfo);
        if (c.says.empty()) {
            ASSERT_TRUE(central) << c.name << ": " << central.Err().text;
            EXPECT_TRUE(central.Value()->LastSeq("bench-7").Err().kind == FailureKind::NotFound) << c.name;
            continue;
        }
        ASSERT_FALSE(central) << c.name;
        EXPECT_EQ(central.Err().kind, c.kind) << c.name;
        EXPECT_EQ(central.Err().text.rfind(c.says.front(), 0), 0u) << c.name << ": " << central.Err().text;
        for (const std::string& words : c.says)
            EXPECT_NE(central.Err().text.find(words), std::string::npos) << c.name << ": " << central.Err().text;
        EXPECT_EQ(central.Err().text.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(central.Err().text.find("right"), std::string::npos) << c.name << ": the password was repeated";
        EXPECT_EQ(CheckCentralConnInfo(c.conninfo).Ok(), c.kind != FailureKind::Usage) << c.name;
    }
    if (saved) {
        setenv("PGPASSFILE", saved->c_str(), 1);
    } else {
        unsetenv("PGPASSFILE");
    }
}

TEST_F(Central, TheSchemaIsMadeOnceAndARoleWithoutTheRightsItNeedsIsToldWhich) {
    ASSERT_TRUE(server_->Run(database_, "CREATE ROLE reader LOGIN; CREATE ROLE writer LOGIN"));
    {
        // Neither the schema nor the right to make it.
        auto reader = Connect("reader");
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->SchemaVersion().Value(), 0);
        const Status made = reader->EnsureSchema();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.Err().kind, FailureKind::Usage);
        EXPECT_EQ(made.Err().text,
                  "the central database has no tolv schema yet, and this role may not create it (run `tolv-update "
                  "ledger init-central` once as a role that may): permission denied for database " +
                      database_ + " (role reader)");
        EXPECT_EQ(reader->LastSeq("bench-7").Err().kind, FailureKind::NotFound);
        EXPECT_NE(reader->LastSeq("bench-7").Err().text.find("no tolv schema"), std::string::npos);
    }
    auto central = Connect();
    ASSERT_TRUE(central);
    ASSERT_TRUE(central->EnsureSchema());
    ASSERT_TRUE(central->EnsureSchema());  // there already
    EXPECT_EQ(central->SchemaVersion().Value(), 1);
    ASSERT_TRUE(server_->Run(database_,
                             "GRANT USAGE ON SCHEMA tolv TO reader, writer; GRANT SELECT ON tolv.records, "
                             "tolv.schema_version TO reader, writer; GRANT INSERT ON tolv.records TO writer"));
    {
        auto reader = Connect("reader");
        ASSERT_TRUE(reader->EnsureSchema());
        Result<CentralPushed> pushed = reader->Push("bench-7", Records("bench-7", 2));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.Err().kind, FailureKind::Usage);
        EXPECT_EQ(pushed.Err().text,
                  "cannot write to the central database: permission denied for table records (role reader)");
        auto writer = Connect("writer");
        Result<CentralPushed> written = writer->Push("bench-7", Records("bench-7", 2));
        ASSERT_TRUE(written) << written.Err().text;
        EXPECT_EQ(written->sent, 2u);
    }
    ASSERT_TRUE(server_->Run(database_, "UPDATE tolv.schema_version SET version = 2"));
    const Status newer = central->EnsureSchema();
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.Err().text,
              "the central database's tolv schema is version 2; this tolv-update knows version 1 only");
}

}  // namespace
}  // namespace tolv
