// What every station front end says of the sending to the central database:
// one line when the database goes away and one when it is back, never one
// per record; the limits added to a connection string.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/central_forwarder.h"
#include "session/station_board.h"

namespace tolv::test {
namespace {

// Builds a state from the fields these tests vary. Called with only a count and a connection flag,
// it gives one with no problem and not halted, so each table row spells out just what departs from
// that.
ForwarderState State(std::size_t unsent, bool connected, std::string problem = {}, bool halted = false) {
    ForwarderState state;
    state.unsent = unsent;
    state.connected = connected;
    state.problem = std::move(problem);
    state.halted = halted;
    return state;
}

TEST(CentralWords, ALineWhenTheDatabaseGoesAwayAndWhenItIsBackNotPerRecord) {
    // The order of the steps is part of the test, as what is said depends on the states shown
    // before. Being connected does not by itself end an outage: step 7 is connected with its
    // problem still set and brings no line, and step 8, with the problem gone, brings the one
    // about being reachable again. A halt has a line of its own even in the middle of an outage
    // already told (step 10, then 11), and is told once.
    const struct Step {
        ForwarderState state;
        std::string said;  // empty: nothing
    } steps[] = {
        {State(3, false), ""},  // not connected yet, nothing wrong
        {State(0, true), ""},
        {State(1, true), ""},
        {State(5, false, "connection refused"),
         "the central database cannot be reached (connection refused); the ledger keeps the records, 5 records not "
         "yet sent to the central database so far"},
        {State(6, false, "connection refused"), ""},
        {State(7, false, "timeout expired"), ""},  // another reason, the same outage
        {State(7, true, "timeout expired"), ""},   // connected, not yet sent
        {State(0, true), "the central database is reachable again; 0 records not yet sent to the central database"},
        {State(1, true), ""},
        {State(2, false, "server closed the connection"),
         "the central database cannot be reached (server closed the connection); the ledger keeps the records, 2 "
         "records not yet sent to the central database so far"},
        {State(2, false, "station a, record 5: it does not follow record 4", true),
         "sending to the central database stopped: station a, record 5: it does not follow record 4; the station goes "
         "on, the ledger keeps every record"},
        {State(3, false, "station a, record 5: it does not follow record 4", true), ""},
    };
    // One object sees all the steps, since it has to remember what it last said: steps 4 and 5
    // differ only in their count, yet only step 4 expects a line.
    ForwarderNews news;
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++step));
        const std::optional<std::string> said = news.Look(s.state);
        // No line at all compares as an empty string, which is how the table writes silence.
        EXPECT_EQ(said.value_or(""), s.said);
    }
}

TEST(CentralWords, TheHeaderAndTheEndInTheSameWordsEverywhere) {
    EXPECT_EQ(ForwarderText(State(1, true)), "1 record not yet sent to the central database");
    // Neither this state nor the halted one below is connected; the halted flag alone turns
    // "cannot be reached" into "sending stopped".
    EXPECT_EQ(ForwarderText(State(12, false, "connection refused")),
              "12 records not yet sent to the central database; the central database cannot be reached: connection "
              "refused");
    EXPECT_EQ(ForwarderText(State(2, false, "record 5 differs", true)),
              "2 records not yet sent to the central database; sending stopped: record 5 differs");
    EXPECT_EQ(LeftUnsentText(3), "3 records not yet sent to the central database; the ledger keeps them");
    // With the central text left empty the line ends after the record count; once it is set, it
    // follows after a semicolon. Of the ledger's path only the file name is shown.
    BoardHeader header;
    header.ledgerPath = "/var/lib/tolv-update/ledger.jsonl";
    header.ledgerRecords = 12;
    EXPECT_EQ(LedgerText(header), "Ledger ledger.jsonl: chain intact, 12 records");
    header.central = ForwarderText(State(4, true));
    EXPECT_EQ(LedgerText(header),
              "Ledger ledger.jsonl: chain intact, 12 records; 4 records not yet sent to the central database");
}

TEST(CentralWords, NetworkLimitsAddedUnlessGiven) {
    // Missing limits are added in this order, after what the user wrote. In libpq tcp_user_timeout
    // counts milliseconds, so 10000 is 10 s, while connect_timeout, keepalives_idle and
    // keepalives_interval count seconds.
    const std::string limits =
        "connect_timeout=5 tcp_user_timeout=10000 keepalives_idle=10 keepalives_interval=3 keepalives_count=3";
    // Each keyword is judged by itself: with connect_timeout and keepalives_count given, just the
    // other three are added. A URI takes them as query parameters, begun with "?" where it has no
    // query yet and with "&" where it has one.
    const struct {
        std::string conninfo;
        std::string expected;
    } cases[] = {
        {"host=db dbname=line", "host=db dbname=line " + limits},
        {"", limits},
        {"host=db connect_timeout=30 keepalives_count=9",
         "host=db connect_timeout=30 keepalives_count=9 tcp_user_timeout=10000 keepalives_idle=10 "
         "keepalives_interval=3"},
        // libpq allows spaces around "=": the user's value still stands.
        {"host=db connect_timeout = 30",
         "host=db connect_timeout = 30 tcp_user_timeout=10000 keepalives_idle=10 "
         "keepalives_interval=3 keepalives_count=3"},
        {"postgresql://station@db/line",
         "postgresql://station@db/line?connect_timeout=5&tcp_user_timeout=10000&keepalives_idle=10&"
         "keepalives_interval=3&keepalives_count=3"},
        {"postgres://db/line?sslmode=require&connect_timeout=2",
         "postgres://db/line?sslmode=require&connect_timeout=2&tcp_user_timeout=10000&keepalives_idle=10&"
         "keepalives_interval=3&keepalives_count=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        EXPECT_EQ(WithNetworkLimits(c.conninfo), c.expected);
    }
}

}  // namespace
}  // namespace tolv::test
