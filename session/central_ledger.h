// A factory's stations in one place: every station's ledger records, one row
// each, in one PostgreSQL database, keyed by (station, seq). The station's own
// ledger stays first and is the outbox: a record is on the local disk before
// it is sent, and where sending resumes is asked of the database (the last
// seq it holds for the station), so a station killed at any moment sends
// every record once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/result.h"

namespace tolv {

// One record as the database keeps it: the line exactly as the ledger holds
// it (without its newline), so that its hash can be checked again.
struct CentralRecord {
    std::string station;
    std::uint64_t seq = 0;
    std::string line;
};

// Which records to read back; empty/unset: all.
struct CentralFilter {
    std::vector<std::string> stations;
    std::optional<std::chrono::system_clock::time_point> since;  // record `time` >= since
    std::optional<std::chrono::system_clock::time_point> until;  // record `time` < until
};

// What one push did.
struct CentralPushed {
    std::size_t sent = 0;       // rows written now
    std::size_t already = 0;    // rows that were there, with the same hash
    std::uint64_t lastSeq = 0;  // the last seq the database holds for the station after the push
};

// How long a connection's calls may wait on the network. Every call waits
// on the connection's socket with a deadline, never inside a blocking libpq
// call: a path that accepts a connection and then passes nothing (a relay,
// a host that drops every packet) is given up on in time, the connection
// closed and the call failed as a lost connection (kind Io).
struct CentralWaits {
    // An answer that has not come this long after a statement was sent is
    // taken as never coming; zero: waits as long as it takes.
    std::chrono::milliseconds answer{0};
    // Asked again several times a second while a call waits: when set, the
    // time by which it gives up, whatever else (a caller that must end).
    std::function<std::optional<std::chrono::steady_clock::time_point>()> endBy;
    // The server ends a push's transaction whose next statement has not come
    // in this long (and with it the lock the push holds), so that a
    // connection lost mid-push does not hold up the next one for as long as
    // the server's own TCP takes to notice; zero: the server's own setting.
    std::chrono::milliseconds idleInTransaction{0};
};

// A connection to the central database (libpq). Every call waits for its
// answer (within `CentralWaits`) and belongs to one thread at a time.
class CentralLedger {
public:
    // `conninfo`: a libpq connection string or URI ("host=db dbname=line",
    // "postgresql://station@db/line"). A password comes from ~/.pgpass or
    // PGPASSFILE, never from the connection string (it would show in the
    // process list and in logs): one that holds a password is refused.
    // A failure of kind Usage: the string cannot be read or holds a
    // password; Io: the database cannot be reached or refused the role.
    // Connecting takes at most the string's connect_timeout (10 s where it
    // gives none), and ends sooner at `waits.endBy`.
    static Result<std::unique_ptr<CentralLedger>> Connect(const std::string& conninfo, CentralWaits waits = {});
    ~CentralLedger();
    CentralLedger(const CentralLedger&) = delete;
    CentralLedger& operator=(const CentralLedger&) = delete;

    // Creates the schema when it is not there; a schema of another version
    // is refused with a message that says which.
    Status EnsureSchema();
    // The version of the schema the database holds; 0: none yet.
    Result<int> SchemaVersion();

    // The last seq the database holds for `station`; 0: none.
    Result<std::uint64_t> LastSeq(const std::string& station);

    // Sends `lines` (whole records of `station`'s ledger, in order, as
    // written) in one transaction. A record whose (station, seq) is there
    // with another hash is a conflict (a rewritten ledger, two stations with
    // one name): a Failure of kind Invalid that names the station and seq,
    // and nothing of the batch is kept.
    Result<CentralPushed> Push(const std::string& station, const std::vector<std::string>& lines);

    // The stations the database holds records of, sorted.
    Result<std::vector<std::string>> Stations();

    // Every record that `filter` lets through, by station and then seq;
    // `each` returns false to stop early.
    // `each` must not call back into this connection (a cursor is open).
    Status Read(const CentralFilter& filter, const std::function<bool(const CentralRecord&)>& each);

    // The records `first` to `last` of `station` that the database holds, in
    // order (a range of a comparison with the station's ledger).
    Result<std::vector<CentralRecord>> Records(const std::string& station, std::uint64_t first, std::uint64_t last);

    // Failures of every call above: Io when the connection was lost (try
    // again later), Invalid for a record refused (a conflict, a gap, a line
    // that is not the station's next record), Usage for a right the role
    // lacks, NotFound when the schema is not there.

private:
    struct Connection;
    explicit CentralLedger(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

// A connection string as Connect takes it, looked at without connecting: a
// failure (of kind Usage) when libpq cannot read it or it holds a password.
Status CheckCentralConnInfo(const std::string& conninfo);

// What the forwarder has to say, for the station's header, terminal view and
// windows.
struct ForwarderState {
    std::size_t unsent = 0;  // records in the ledger the database does not hold yet (as far as known)
    bool connected = false;
    bool halted = false;  // a conflict: forwarding stopped for good, `problem` says which record
    std::string problem;  // the last reason it could not send; empty when all is well
};

// How long the forwarder lets the network be silent (see CentralWaits);
// its end is Stop's grace, whatever these say.
struct ForwarderWaits {
    // A statement's answer: past it the connection is given up and made
    // again, so that a path that went silent does not stop the sending.
    std::chrono::milliseconds answer{30000};
    // On the server, a push's transaction waiting for its next statement.
    std::chrono::milliseconds idleInTransaction{60000};
};

// Follows a station's ledger and forwards its records in order, on a thread
// of its own, reconnecting with a growing pause while the database is away.
// The station never waits for it.
class CentralForwarder {
public:
    CentralForwarder(std::string conninfo, std::string ledgerPath, std::string station, ForwarderWaits waits = {});
    ~CentralForwarder();  // stops and joins
    CentralForwarder(const CentralForwarder&) = delete;
    CentralForwarder& operator=(const CentralForwarder&) = delete;

    void Start();
    // The ledger now holds `records` records (the runner calls this after each
    // append): wakes the sender.
    void Appended(std::size_t records);
    ForwarderState Now() const;
    // Sends what it can within `grace`, then stops and joins: a connect or
    // a statement still waiting on the network then is given up (a commit
    // whose answer did not come is found out at the next connection).
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv
