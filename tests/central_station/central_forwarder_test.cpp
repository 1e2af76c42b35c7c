// The station's forwarding to a real PostgreSQL server: many stations into
// one database, every record once; outages, cuts mid-transaction and kills;
// a record that differs; connections that cannot be made. The ledger is
// written as the runner writes it (Ledger::Append, then Appended).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/central_forwarder.h"
#include "session/central_ledger.h"
#include "session/ledger.h"
#include "tests/support/pg_server.h"
#include "tests/support/tcp_cutter.h"

namespace tolv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Folder {
public:
    Folder() {
        path_ =
            fs::temp_directory_path() / ("tolv-central-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

LedgerEntry EntryOf(const std::string& station, int i) {
    LedgerEntry entry;
    entry.started = entry.ended = std::chrono::system_clock::now();
    entry.station = station;
    entry.location = "port:" + std::to_string(i % 8);
    entry.serial = station + "-SN-" + std::to_string(i);
    entry.kind = 2;
    entry.before = 0x0203;
    entry.after = 0x0205;
    entry.result = "updated";
    return entry;
}

// Waits (up to 30 s) for `done`; false when it never came.
bool Eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A database of the test's own, its schema made, and what the database
// holds of each station read back.
struct Central {
    PgServer* server = nullptr;
    std::string database;

    static Central Made(bool schema = true) {
        Central central;
        Result<PgServer*> shared = PgServer::Shared();
        EXPECT_TRUE(shared) << (shared ? "" : shared.Err().text);
        if (!shared) return central;
        central.server = shared.Value();
        Result<std::string> made = central.server->NewDatabase();
        EXPECT_TRUE(made) << (made ? "" : made.Err().text);
        if (made) central.database = made.Value();
        if (schema) {
            Result<std::unique_ptr<CentralLedger>> db = CentralLedger::Connect(central.ConnInfo());
            EXPECT_TRUE(db) << (db ? "" : db.Err().text);
            if (db) {
                const Status made = db.Value()->EnsureSchema();
                EXPECT_TRUE(made) << (made ? "" : made.Err().text);
            }
        }
        return central;
    }
    std::string ConnInfo() const { return server->ConnInfo(database); }
    std::map<std::string, std::vector<std::string>> Held() const {
        std::map<std::string, std::vector<std::string>> held;
        Result<std::unique_ptr<CentralLedger>> db = CentralLedger::Connect(ConnInfo());
        EXPECT_TRUE(db) << (db ? "" : db.Err().text);
        if (!db) return held;
        std::map<std::string, std::uint64_t> next;
        const Status read = db.Value()->Read({}, [&](const CentralRecord& record) {
            // In order, each seq once.
            EXPECT_EQ(record.seq, ++next[record.station]) << record.station;
            held[record.station].push_back(record.line);
            return true;
        });
        EXPECT_TRUE(read) << (read ? "" : read.Err().text);
        return held;
    }
};

// A station's ledger and its forwarder, appending as the runner does.
struct Station {
    std::string name;
    std::string path;
    std::unique_ptr<Ledger> ledger;
    std::unique_ptr<CentralForwarder> forwarder;

    Station(const Folder& folder, std::string stationName, const std::string& conninfo, bool start = true)
        : name(std::move(stationName)), path(folder.File(name + ".jsonl")) {
        Result<Ledger::Opened> opened = Ledger::Open(path);
        EXPECT_TRUE(opened) << (opened ? "" : opened.Err().text);
        if (opened) ledger = std::move(opened.Value().ledger);
        forwarder = std::make_unique<CentralForwarder>(conninfo, path, name);
        if (start) forwarder->Start();
    }
    void Append(int i) {
        ASSERT_TRUE(ledger->Append(EntryOf(name, i)));
        forwarder->Appended(ledger->Records());
    }
    std::vector<std::string> Lines() const { return LinesOf(path); }
    bool AllSent() const {
        const ForwarderState now = forwarder->Now();
        return now.connected && now.unsent == 0;
    }
};

std::string ChainProblem(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const LedgerCheck check = CheckLedger(text);
    return check.intact ? std::string() : check.problem;
}

TEST(CentralForwarding, SixteenStationsIntoOneDatabaseEveryRecordOnce) {
    const Central central = Central::Made();
    ASSERT_FALSE(central.database.empty());
    Folder folder;
    constexpr int kStations = 16;
    constexpr int kRecords = 500;
    std::vector<std::unique_ptr<Station>> stations;
    for (int s = 0; s < kStations; ++s) {
        stations.push_back(std::make_unique<Station>(folder, "line1-st" + std::to_string(s), central.ConnInfo()));
    }
    std::vector<std::thread> writers;
    for (auto& station : stations) {
        writers.emplace_back([&station] {
            for (int i = 1; i <= kRecords; ++i) {
                station->Append(i);
                // Now and then a pause, so that records go in many pushes
                // and some while others are being sent.
                if (i % 25 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (auto& station : stations) {
        EXPECT_TRUE(Eventually([&] { return station->AllSent(); })) << station->name;
        station->forwarder->Stop(1s);
        EXPECT_EQ(station->forwarder->Now().problem, "") << station->name;
    }
    // The database is the union of the ledgers, line for line, and each
    // station's chain holds in it.
    const auto held = central.Held();
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kStations));
    for (auto& station : stations) {
        SCOPED_TRACE(station->name);
        const auto it = held.find(station->name);
        ASSERT_NE(it, held.end());
        EXPECT_EQ(it->second.size(), static_cast<std::size_t>(kRecords));
        EXPECT_EQ(it->second, station->Lines());
        EXPECT_EQ(ChainProblem(it->second), "");
    }
}

// The password of the role the stations use over TCP, in a pgpass file of
// the test's own.
struct TcpRole {
    std::string user = "station_role";
    std::string passfile;

    TcpRole(const Central& central, const Folder& folder, const std::string& password = "s3cret") {
        EXPECT_TRUE(central.server->Run(
            central.database, "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + user +
                                  "') THEN CREATE ROLE " + user + " LOGIN; END IF; END$$; ALTER ROLE " + user +
                                  " PASSWORD 's3cret'; GRANT USAGE ON SCHEMA tolv TO " + user +
                                  "; GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA tolv TO " + user));
        passfile = folder.File("pgpass");
        std::ofstream(passfile) << "*:*:*:" << user << ":" << password << "\n";
        fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        ::setenv("PGPASSFILE", passfile.c_str(), 1);
    }
    ~TcpRole() { ::unsetenv("PGPASSFILE"); }
    std::string Through(const Central& central, int port) const {
        return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + central.database + " user=" + user;
    }
};

TEST(CentralForwarding, ThroughOutagesAndCutsNothingLostNothingTwiceAndTheStationGoesOn) {
    const Central central = Central::Made();
    ASSERT_FALSE(central.database.empty());
    Folder folder;
    TcpRole role(central, folder);
    TcpCutter network(central.server->Port());
    Station station(folder, "line2-st1", role.Through(central, network.Port()));
    int i = 0;
    const auto append = [&](int n) {
        for (int k = 0; k < n; ++k) station.Append(++i);
    };
    append(20);
    ASSERT_TRUE(Eventually([&] { return station.AllSent(); })) << station.forwarder->Now().problem;

    // The database away: records go on into the ledger, every one of them
    // while it is away, and the forwarder says what is wrong.
    network.Open(false);
    append(50);
    EXPECT_EQ(station.ledger->Records(), 70u);
    ASSERT_TRUE(Eventually([&] { return !station.forwarder->Now().problem.empty(); }));
    EXPECT_FALSE(station.forwarder->Now().connected);
    EXPECT_GE(station.forwarder->Now().unsent, 50u);
    EXPECT_FALSE(station.forwarder->Now().halted);
    append(10);
    network.Open(true);
    ASSERT_TRUE(Eventually([&] { return station.AllSent(); })) << station.forwarder->Now().problem;
    EXPECT_EQ(station.forwarder->Now().problem, "");

    // Cut right after the insert reached the server (rolled back), and right
    // after the commit reached it (kept, but never acknowledged): the next
    // connection asks where the database is and goes on from there.
    for (const char* statement : {"INSERT INTO tolv.records", "COMMIT"}) {
        SCOPED_TRACE(statement);
        const int cutsBefore = network.Cuts();
        network.CutAfter(statement);
        append(30);
        ASSERT_TRUE(Eventually([&] { return network.Cuts() > cutsBefore; }));
        network.CutAfter("");
        append(5);
        ASSERT_TRUE(Eventually([&] { return station.AllSent(); })) << station.forwarder->Now().problem;
    }
    station.forwarder->Stop(1s);
    EXPECT_EQ(central.Held()[station.name], station.Lines());
}

// A path that goes silent (a relay that takes the connection and then
// passes nothing, a host that drops every packet): at the connect, after a
// statement reached the server (its answer never comes, the server keeps
// the push's transaction and its lock), and after the commit reached it
// (kept, never acknowledged). While it is silent the station goes on; the
// forwarder gives the connection up and sends on once the path is back; a
// stop ends within its grace; and the database holds every record once.
TEST(CentralForwarding, ASilentPathNeitherHoldsUpTheEndNorStopsTheSendingForGood) {
    const Central central = Central::Made();
    ASSERT_FALSE(central.database.empty());
    Folder folder;
    TcpRole role(central, folder);
    TcpCutter network(central.server->Port());
    const std::string conninfo = role.Through(central, network.Port());
    const std::string name = "line5-st1";
    const std::string path = folder.File(name + ".jsonl");
    Result<Ledger::Opened> opened = Ledger::Open(path);
    ASSERT_TRUE(opened) << opened.Err().text;
    Ledger& ledger = *opened.Value().ledger;
    std::unique_ptr<CentralForwarder> forwarder;
    int i = 0;
    const auto append = [&](int n) {
        for (int k = 0; k < n; ++k) {
            ASSERT_TRUE(ledger.Append(EntryOf(name, ++i)));
            forwarder->Appended(ledger.Records());
        }
    };
    const auto allSent = [&] {
        const ForwarderState now = forwarder->Now();
        return now.connected && now.unsent == 0;
    };
    // A short answer limit, so that giving up a silent connection comes
    // soon; the server's limit on a silent transaction as short.
    const ForwarderWaits quick{1s, 1s};

    // The string's own connect_timeout is the connect's limit, for a
    // connection of its own and for the forwarder's (which adds its own
    // only where the string gives none).
    network.Stall(true);
    {
        Result<std::unique_ptr<CentralLedger>> db = CentralLedger::Connect(conninfo + " connect_timeout=2");
        ASSERT_FALSE(db);
        EXPECT_EQ(db.Err().kind, FailureKind::Io);
        EXPECT_NE(db.Err().text.find("did not answer within 2 s (connect_timeout)"), std::string::npos)
            << db.Err().text;
        forwarder = std::make_unique<CentralForwarder>(conninfo + " connect_timeout = 3", path, name, quick);
        forwarder->Start();
        ASSERT_TRUE(Eventually([&] { return !forwarder->Now().problem.empty(); }));
        EXPECT_NE(forwarder->Now().problem.find("did not answer within 3 s (connect_timeout)"), std::string::npos)
            << forwarder->Now().problem;
        forwarder->Stop();
    }
    network.Stall(false);

    struct Case {
        const char* what;
        std::function<void()> silence;  // makes the path silent where the case says
        std::function<bool()> silent;   // the forwarder is waiting on the silent path now
        std::function<void()> back;     // the path works again (for new connections at least)
    };
    int stallsBefore = 0;
    const auto afterStatement = [&](const char* statement) {
        return Case{statement,
                    [&, statement] {
                        stallsBefore = network.Stalls();
                        network.StallAfter(statement);
                        append(5);
                    },
                    [&] {
                        if (network.Stalls() == stallsBefore) return false;
                        // Only the connection that sent it: the next one passes.
                        network.StallAfter("");
                        return true;
                    },
                    [] {}};
    };
    const Case cases[] = {
        {"at the connect",
         [&] {
             // The connection open now is cut; the next one is taken and
             // hears nothing.
             network.Stall(true);
             network.Open(false);
             network.Open(true);
             append(5);
         },
         [&] {
             if (forwarder->Now().connected) return false;
             std::this_thread::sleep_for(300ms);  // past the pause before it connects again
             return true;
         },
         [&] { network.Stall(false); }},
        afterStatement("INSERT INTO tolv.records"),
        afterStatement("COMMIT"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Silent while the forwarder runs on: it sends on once the path is back.
        forwarder = std::make_unique<CentralForwarder>(conninfo, path, name, quick);
        forwarder->Start();
        append(3);
        ASSERT_TRUE(Eventually(allSent)) << forwarder->Now().problem;
        c.silence();
        ASSERT_TRUE(Eventually(c.silent));
        // The station goes on: records go into the ledger, and the
        // forwarder's state can be asked, while it waits.
        const std::size_t before = ledger.Records();
        append(10);
        EXPECT_EQ(ledger.Records(), before + 10);
        EXPECT_GE(forwarder->Now().unsent, 10u);
        c.back();
        ASSERT_TRUE(Eventually(allSent)) << forwarder->Now().problem;
        forwarder->Stop(1s);

        // Silent when the station ends: the end comes within the grace,
        // though the answer limit is far longer.
        forwarder = std::make_unique<CentralForwarder>(conninfo, path, name, ForwarderWaits{60s, 1s});
        forwarder->Start();
        ASSERT_TRUE(Eventually(allSent)) << forwarder->Now().problem;
        c.silence();
        ASSERT_TRUE(Eventually(c.silent));
        append(2);
        const auto grace = 500ms;
        const auto asked = std::chrono::steady_clock::now();
        forwarder->Stop(grace);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, grace + 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // Whatever it could not confirm counts as not sent (a commit whose
        // answer never came among them), and the end is not a problem of
        // the database's.
        const ForwarderState left = forwarder->Now();
        EXPECT_GE(left.unsent, 2u);
        EXPECT_FALSE(left.connected);
        EXPECT_FALSE(left.halted);
        c.back();
        // The next start asks the database where it is, and sends the rest.
        forwarder = std::make_unique<CentralForwarder>(conninfo, path, name, quick);
        forwarder->Start();
        ASSERT_TRUE(Eventually(allSent)) << forwarder->Now().problem;
        forwarder->Stop(1s);
        EXPECT_EQ(central.Held()[name], LinesOf(path));
    }
}

// A forwarder killed at any moment (its process, SIGKILL) and started again
// with the same ledger sends every record once.
TEST(CentralForwarding, KilledAtRandomMomentsAndStartedAgainSendsEveryRecordOnce) {
    const Central central = Central::Made();
    ASSERT_FALSE(central.database.empty());
    Folder folder;
    const std::string name = "line3-st1";
    std::mt19937 random(7);
    int written = 0;
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The station: appends on and on, the forwarder sending.
            Result<Ledger::Opened> opened = Ledger::Open(folder.File(name + ".jsonl"));
            if (!opened) ::_exit(2);
            CentralForwarder forwarder(central.ConnInfo(), folder.File(name + ".jsonl"), name);
            forwarder.Start();
            for (int k = 1;; ++k) {
                if (!opened.Value().ledger->Append(EntryOf(name, k))) ::_exit(3);
                forwarder.Appended(opened.Value().ledger->Records());
                std::this_thread::sleep_for(1ms);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the station ended by itself, " << status;
        // The next start cuts a torn last line, as a station does.
        Result<Ledger::Opened> reopened = Ledger::Open(folder.File(name + ".jsonl"));
        ASSERT_TRUE(reopened) << reopened.Err().text;
        EXPECT_GE(static_cast<int>(reopened.Value().records), written);
        written = static_cast<int>(reopened.Value().records);
    }
    ASSERT_GT(written, 0);
    // A last start that is let send what is left.
    Station last(folder, name, central.ConnInfo());
    ASSERT_TRUE(Eventually([&] { return last.AllSent(); })) << last.forwarder->Now().problem;
    last.forwarder->Stop(1s);
    const auto held = central.Held();
    EXPECT_EQ(held.at(name), last.Lines());
    EXPECT_EQ(ChainProblem(held.at(name)), "");
}

// Another ledger under a name the database knows: forwarding stops for good,
// says which record, and the ledger goes on taking records.
TEST(CentralForwarding, ARecordThatDiffersStopsSendingAndNamesIt) {
    struct Case {
        const char* what;
        int first;   // records sent from the first ledger
        int second;  // records in the other ledger under the same name
        std::string named;
    } const cases[] = {
        {"a second station with the same name, further on", 5, 8, "record 5"},
        {"a rewritten ledger, as long", 6, 6, "record 6"},
        {"a ledger shorter than what the database holds", 9, 4, "up to seq 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Central central = Central::Made();
        ASSERT_FALSE(central.database.empty());
        Folder one;
        Folder two;
        {
            Station first(one, "twin", central.ConnInfo());
            for (int i = 1; i <= c.first; ++i) first.Append(i);
            ASSERT_TRUE(Eventually([&] { return first.AllSent(); })) << first.forwarder->Now().problem;
        }
        // The same name, other serials: other records.
        Station second(two, "twin", central.ConnInfo(), false);
        for (int i = 1; i <= c.second; ++i) ASSERT_TRUE(second.ledger->Append(EntryOf("twin", 100 + i)));
        second.forwarder->Start();
        ASSERT_TRUE(Eventually([&] { return second.forwarder->Now().halted; })) << second.forwarder->Now().problem;
        EXPECT_NE(second.forwarder->Now().problem.find(c.named), std::string::npos) << second.forwarder->Now().problem;
        // The station keeps its records, and their count.
        second.Append(200);
        EXPECT_EQ(second.ledger->Records(), static_cast<std::size_t>(c.second + 1));
        EXPECT_TRUE(second.forwarder->Now().halted);
        second.forwarder->Stop();
        EXPECT_EQ(central.Held()["twin"].size(), static_cast<std::size_t>(c.first));
    }
}

// A connection that cannot be made, or a database that takes nothing: said
// plainly, the ledger keeps taking records (the outbox), and a problem put
// right lets them go.
TEST(CentralForwarding, ConnectionsThatCannotBeMadeAreSaidAndTheLedgerKeepsTheRecords) {
    const Central central = Central::Made();
    ASSERT_FALSE(central.database.empty());
    const Central bare = Central::Made(false);
    Folder folder;
    TcpRole role(central, folder);
    // A role that may log in and nothing more.
    ASSERT_TRUE(central.server->Run(central.database,
                                    "DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'nobody_role') "
                                    "THEN CREATE ROLE nobody_role LOGIN; END IF; END$$"));
    struct Case {
        std::string what;
        std::string conninfo;
        std::string said;  // in the problem
    } const cases[] = {
        {"unreadable", "host='unterminated", "cannot be read"},
        {"an unknown keyword", "colour=blue", "colour"},
        {"nothing listens", "host=127.0.0.1 port=1 dbname=x user=x", "127.0.0.1"},
        {"a wrong password", role.Through(central, central.server->Port()), "password"},
        {"no schema", bare.ConnInfo(), "init-central"},
        {"no rights", central.server->ConnInfo(central.database, "nobody_role"), "nobody_role"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == "a wrong password") {
            std::ofstream(role.passfile) << "*:*:*:" << role.user << ":wrong\n";
        }
        Folder own;
        Station station(own, "line4-st1", c.conninfo);
        for (int i = 1; i <= 3; ++i) station.Append(i);
        ASSERT_TRUE(Eventually([&] { return !station.forwarder->Now().problem.empty(); }));
        const ForwarderState now = station.forwarder->Now();
        EXPECT_FALSE(now.connected);
        EXPECT_FALSE(now.halted) << now.problem;
        EXPECT_EQ(now.unsent, 3u);
        EXPECT_NE(now.problem.find(c.said), std::string::npos) << now.problem;
        station.Append(4);
        EXPECT_EQ(station.ledger->Records(), 4u);
        station.forwarder->Stop();
        EXPECT_EQ(station.forwarder->Now().unsent, 4u);
        if (c.what == "a wrong password") {
            std::ofstream(role.passfile) << "*:*:*:" << role.user << ":s3cret\n";
        }
    }
    // The schema made while the station waits: its records go.
    Station waiting(folder, "line4-st2", bare.ConnInfo());
    waiting.Append(1);
    ASSERT_TRUE(Eventually([&] { return !waiting.forwarder->Now().problem.empty(); }));
    Result<std::unique_ptr<CentralLedger>> admin = CentralLedger::Connect(bare.ConnInfo());
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin.Value()->EnsureSchema());
    ASSERT_TRUE(Eventually([&] { return waiting.AllSent(); })) << waiting.forwarder->Now().problem;
    EXPECT_EQ(bare.Held()["line4-st2"], waiting.Lines());
}

}  // namespace
}  // namespace tolv::test
