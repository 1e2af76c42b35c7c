#include "session/central_ledger.h"

#include <libpq-fe.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "session/ledger.h"

namespace tolv {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often a wait on the network looks again at the caller's end.
constexpr std::chrono::milliseconds kEndLook{50};
constexpr const char* kEndedText = "gave up waiting for the central database: an end was asked for";

std::string Seconds(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

constexpr int kSchemaVersion = 1;

// Taken by every station that pushes and by the one that creates the
// schema: two stations of one name (or two pushes of one ledger) take turns,
// so that "the database's last seq" does not change under a push.
constexpr int kLockSpace = 0x746f6c76;  // "tolv"

const char* const kSchemaSql = R"sql(
CREATE SCHEMA IF NOT EXISTS tolv;
CREATE TABLE tolv.schema_version (version integer NOT NULL);
CREATE TABLE tolv.records (
    station text NOT NULL,
    seq bigint NOT NULL CHECK (seq > 0),
    line text NOT NULL,
    hash text NOT NULL,
    time timestamptz,
    location text,
    serial text,
    kind integer,
    version_before text,
    version_after text,
    image_id integer,
    image_sha256 text,
    result text,
    error text,
    started timestamptz,
    duration_ms bigint,
    tool_version text,
    images text,
    prev text NOT NULL,
    PRIMARY KEY (station, seq)
);
CREATE INDEX records_time ON tolv.records (time);
CREATE VIEW tolv.results_per_hour AS
    SELECT station, date_trunc('hour', time AT TIME ZONE 'UTC') AS hour_utc, result, count(*) AS records
    FROM tolv.records GROUP BY 1, 2, 3;
)sql";

// The columns a record's line is split into, after station, seq, line and
// hash; each with the type its parameter is cast to.
struct Column {
    const char* name;
    const char* cast;
};
const Column kColumns[] = {{"time", "::timestamptz"},
                           {"location", ""},
                           {"serial", ""},
                           {"kind", "::integer"},
                           {"version_before", ""},
                           {"version_after", ""},
                           {"image_id", "::integer"},
                           {"image_sha256", ""},
                           {"result", ""},
                           {"error", ""},
                           {"started", "::timestamptz"},
                           {"duration_ms", "::bigint"},
                           {"tool_version", ""},
                           {"images", ""},
                           {"prev", ""}};
constexpr std::size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ClearResult>;

// libpq's words come as lines (a hint indented below them): one line here.
std::string OneLine(const char* text) {
    std::string line;
    bool newline = false;
    for (const char* c = text ? text : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            newline = true;
        } else if (newline && (*c == ' ' || *c == '\t')) {
            // the indent of the line after
        } else {
            if (newline && !line.empty()) line += "; ";
            newline = false;
            line += *c;
        }
    }
    return line.empty() ? "no reason given" : line;
}

std::string Field(const PGresult* result, int code) {
    const char* text = PQresultErrorField(result, code);
    return text ? text : "";
}

void IgnoreNotice(void*, const char*) {}

// The hash at the end of a record's line (the checker has made sure it is
// there and that it is the line's own).
std::string HashOf(const std::string& line) { return line.substr(line.size() - 66, 64); }

std::string TextOf(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

struct CentralLedger::Connection {
    PGconn* pg = nullptr;
    CentralWaits waits;
    // Why the connection was given up on; every call after it fails with it.
    Failure gone;

    ~Connection() {
        if (pg) PQfinish(pg);
    }

    // A connection whose answer is not coming is closed at once: its socket
    // is non-blocking, so PQfinish drops what it could not send rather than
    // wait for a peer that takes nothing.
    Failure GiveUp(Failure why) {
        if (pg) PQfinish(pg);
        pg = nullptr;
        gone = why;
        return why;
    }

    enum class Waited { Ready, TimedOut, Ended };
    // Until the socket can be read (or written, with `write`), `deadline`
    // passes or the caller's end comes. The end is looked at again every
    // kEndLook, so that an end asked for meanwhile is heard in time.
    Waited Wait(int socket, bool read, bool write, std::optional<Clock::time_point> deadline) const {
        for (;;) {
            const Clock::time_point now = Clock::now();
            const std::optional<Clock::time_point> end = waits.endBy ? waits.endBy() : std::nullopt;
            if (end && now >= *end) return Waited::Ended;
            if (deadline && now >= *deadline) return Waited::TimedOut;
            // Without an end to look at nor a deadline: as long as it takes.
            int ms = -1;
            if (waits.endBy || deadline) {
                Clock::time_point until = waits.endBy ? now + kEndLook : *deadline;
                if (end) until = std::min(until, *end);
                if (deadline) until = std::min(until, *deadline);
                ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            }
            pollfd fd{socket, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
            const int n = ::poll(&fd, 1, ms);
            // An error of the socket is libpq's to read and say.
            if (n > 0 || (n < 0 && errno != EINTR)) return Waited::Ready;
        }
    }

    std::optional<Clock::time_point> AnswerBy() const {
        if (waits.answer.count() <= 0) return std::nullopt;
        return Clock::now() + waits.answer;
    }

    Failure NotAnswered() const {
        return Failure{FailureKind::Io, "no answer within " + Seconds(waits.answer) + "; the connection was given up"};
    }

    // Sends what libpq holds and reads until the whole answer is in.
    Status Await() {
        const std::optional<Clock::time_point> by = AnswerBy();
        for (;;) {
            const int flushed = PQflush(pg);
            if (flushed < 0) return FailureOf(nullptr);
            if (flushed == 0 && !PQisBusy(pg)) return {};
            switch (Wait(PQsocket(pg), true, flushed == 1, by)) {
                case Waited::Ended: return GiveUp(Failure{FailureKind::Interrupted, kEndedText});
                case Waited::TimedOut: return GiveUp(NotAnswered());
                case Waited::Ready: break;
            }
            if (PQconsumeInput(pg) == 0) return FailureOf(nullptr);
        }
    }

    // The answer to a statement sent: its results, the first that failed
    // (the statements after one that fails are not run) or else the last.
    Result<PgResult> Answer(bool sent) {
        if (!sent) return FailureOf(nullptr);
        if (Status awaited = Await(); !awaited) return awaited.Err();
        PgResult kept;
        bool failed = false;
        while (PGresult* next = PQgetResult(pg)) {
            PgResult result(next);
            const ExecStatusType status = PQresultStatus(next);
            if (failed) continue;
            failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
            kept = std::move(result);
        }
        if (!kept) return FailureOf(nullptr);
        if (failed) return FailureOf(kept.get());
        return kept;
    }

    // What went wrong, in one line, of a kind the caller can act on: the
    // connection lost (try again later), a right the role lacks, the
    // schema missing.
    Failure FailureOf(const PGresult* result) const {
        if (!pg) return gone;
        if (PQstatus(pg) != CONNECTION_OK) {
            return Failure{FailureKind::Io,
                           "the connection to the central database was lost: " + OneLine(PQerrorMessage(pg))};
        }
        if (!result) return Failure{FailureKind::Io, OneLine(PQerrorMessage(pg))};
        const std::string state = Field(result, PG_DIAG_SQLSTATE);
        std::string text = Field(result, PG_DIAG_MESSAGE_PRIMARY);
        if (text.empty()) text = OneLine(PQresultErrorMessage(result));
        if (state == "42501") {
            const char* user = PQuser(pg);
            return Failure{FailureKind::Usage, text + " (role " + (user ? user : "?") + ")"};
        }
        if (state == "42P01" || state == "3F000") {
            return Failure{
                FailureKind::NotFound,
                "the central database has no tolv schema (run `tolv-update ledger init-central` once): " + text};
        }
        if (state.rfind("08", 0) == 0) return Failure{FailureKind::Io, text};
        // A value of a record the database will not take (a time it cannot
        // read, a number out of range): sending it again cannot help.
        if (state.rfind("22", 0) == 0) return Failure{FailureKind::Invalid, text};
        return Failure{FailureKind::Other, text};
    }

    Result<PgResult> Exec(const std::string& sql, const std::vector<const char*>& params = {}) {
        if (!pg) return gone;
        return Answer(PQsendQueryParams(pg, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                                        nullptr, nullptr, 0) != 0);
    }

    Status Run(const std::string& sql, const std::vector<const char*>& params = {}) {
        Result<PgResult> result = Exec(sql, params);
        if (!result) return result.Err();
        return {};
    }

    // Statements of our own, without parameters, in one go.
    Status Script(const char* sql) {
        if (!pg) return gone;
        Result<PgResult> result = Answer(PQsendQuery(pg, sql) != 0);
        if (!result) return result.Err();
        return {};
    }

    // After a failure inside a transaction; a lost connection has none left.
    void Rollback() {
        if (pg && PQstatus(pg) == CONNECTION_OK) (void)Script("ROLLBACK");
    }

    Result<std::uint64_t> LastSeq(const char* station) {
        Result<PgResult> last = Exec("SELECT COALESCE(max(seq), 0) FROM tolv.records WHERE station = $1", {station});
        if (!last) return last.Err();
        return std::stoull(PQgetvalue(last.Value().get(), 0, 0));
    }
};

CentralLedger::CentralLedger(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

CentralLedger::~CentralLedger() = default;

Status CheckCentralConnInfo(const std::string& conninfo) {
    char* problem = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &problem);
    if (!options) {
        std::string words = problem ? OneLine(problem) : "out of memory";
        PQfreemem(problem);
        return Failure{FailureKind::Usage, "the connection string cannot be read: " + words};
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::strcmp(option->keyword, "password") == 0 && option->val) password = true;
    }
    PQconninfoFree(options);
    if (password) {
        return Failure{FailureKind::Usage,
                       "the connection string holds a password, which would show in the process list and in logs: "
                       "put it in ~/.pgpass (or the file PGPASSFILE names) instead"};
    }
    return {};
}

namespace {

// The connect_timeout the connection goes by (the string's, the
// environment's or ours), as libpq reads it: none at zero or below, never
// less than 2 s. A connection started without waiting leaves it to the
// caller to keep.
std::optional<std::chrono::seconds> ConnectTimeoutOf(PGconn* pg) {
    PQconninfoOption* options = PQconninfo(pg);
    long seconds = 0;
    for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val) {
            seconds = std::strtol(option->val, nullptr, 10);
        }
    }
    PQconninfoFree(options);
    if (seconds <= 0) return std::nullopt;
    return std::chrono::seconds(std::max(seconds, 2L));
}

}  // namespace

Result<std::unique_ptr<CentralLedger>> CentralLedger::Connect(const std::string& conninfo, CentralWaits waits) {
    if (Status checked = CheckCentralConnInfo(conninfo); !checked) return checked.Err();
    // Values in the connection string win over these (libpq takes the
    // last one given): without a timeout, a database that does not answer
    // would hold the caller for as long as TCP keeps trying.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"10", "tolv-update", conninfo.c_str(), nullptr};
    auto connection = std::make_unique<Connection>();
    connection->waits = std::move(waits);
    // Started, then driven on here with a deadline: a blocking connect
    // would sit in the kernel for as long as a silent peer keeps it there.
    connection->pg = PQconnectStartParams(keywords, values, 1);
    PGconn* const pg = connection->pg;
    if (!pg) return Failure{FailureKind::Io, "cannot connect to the central database: out of memory"};
    const auto refused = [pg] {
        return Failure{FailureKind::Io, "cannot connect to the central database: " + OneLine(PQerrorMessage(pg))};
    };
    if (PQstatus(pg) == CONNECTION_BAD) return refused();
    const std::optional<std::chrono::seconds> timeout = ConnectTimeoutOf(pg);
    const std::optional<Clock::time_point> by =
        timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt;
    for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING; polled != PGRES_POLLING_OK;
         polled = PQconnectPoll(pg)) {
        if (polled == PGRES_POLLING_FAILED) return refused();
        switch (connection->Wait(PQsocket(pg), polled == PGRES_POLLING_READING, polled == PGRES_POLLING_WRITING, by)) {
            case Connection::Waited::Ended: return Failure{FailureKind::Interrupted, kEndedText};
            case Connection::Waited::TimedOut: {
                const char* host = PQhost(pg);
                const char* port = PQport(pg);
                return Failure{FailureKind::Io, std::string("cannot connect to the central database: ") +
                                                    (host && *host ? host : "the server") +
                                                    (port && *port ? " port " : "") + (port ? port : "") +
                                                    " did not answer within " + std::to_string(timeout->count()) +
                                                    " s (connect_timeout)"};
            }
            case Connection::Waited::Ready: break;
        }
    }
    PQsetNoticeProcessor(pg, IgnoreNotice, nullptr);
    // From here on every statement is sent and waited for here, with the
    // caller's deadlines.
    if (PQsetnonblocking(pg, 1) != 0) return refused();
    if (Status utf8 = connection->Script("SET client_encoding TO 'UTF8'"); !utf8) {
        if (!connection->pg || PQstatus(connection->pg) != CONNECTION_OK) return utf8.Err();
        return Failure{FailureKind::Io, "cannot connect to the central database: it does not take UTF-8"};
    }
    return std::unique_ptr<CentralLedger>(new CentralLedger(std::move(connection)));
}

Result<int> CentralLedger::SchemaVersion() {
    Result<PgResult> there = connection_->Exec("SELECT to_regclass('tolv.schema_version') IS NOT NULL");
    if (!there) return there.Err();
    if (std::strcmp(PQgetvalue(there.Value().get(), 0, 0), "t") != 0) return 0;
    Result<PgResult> version = connection_->Exec("SELECT max(version) FROM tolv.schema_version");
    if (!version) return version.Err();
    if (PQgetisnull(version.Value().get(), 0, 0)) {
        return Failure{FailureKind::Invalid, "the central database's tolv schema has no version"};
    }
    return std::atoi(PQgetvalue(version.Value().get(), 0, 0));
}

Status CentralLedger::EnsureSchema() {
    Connection& c = *connection_;
    Result<int> version = SchemaVersion();
    if (!version) return version.Err();
    if (version.Value() == 0) {
        // Two stations that start at once: one creates it, the other finds
        // it there.
        if (Status begun = c.Run("BEGIN"); !begun) return begun;
        Status made = c.Run("SELECT pg_advisory_xact_lock(" + std::to_string(kLockSpace) + ", 0)");
        if (made) {
            version = SchemaVersion();
            if (!version) made = version.Err();
        }
        if (made && version.Value() == 0) {
            made = c.Script(kSchemaSql);
            if (made) {
                made = c.Run("INSERT INTO tolv.schema_version VALUES ($1::integer)",
                             {std::to_string(kSchemaVersion).c_str()});
            }
        }
        if (made) made = c.Run("COMMIT");
        if (!made) {
            c.Rollback();
            if (made.Err().kind == FailureKind::Usage) {
                return made.Err().Context(
                    "the central database has no tolv schema yet, and this role may not create it (run "
                    "`tolv-update ledger init-central` once as a role that may)");
            }
            return made.Err().Context("cannot create the central database's schema");
        }
        if (version.Value() == 0) return {};
    }
    if (version.Value() != kSchemaVersion) {
        return Failure{FailureKind::Invalid, "the central database's tolv schema is version " +
                                                 std::to_string(version.Value()) + "; this tolv-update knows version " +
                                                 std::to_string(kSchemaVersion) + " only"};
    }
    return {};
}

Result<std::uint64_t> CentralLedger::LastSeq(const std::string& station) {
    return connection_->LastSeq(station.c_str());
}

Result<CentralPushed> CentralLedger::Push(const std::string& station, const std::vector<std::string>& lines) {
    Connection& c = *connection_;
    if (lines.empty()) {
        Result<std::uint64_t> last = LastSeq(station);
        if (!last) return last.Err();
        return CentralPushed{0, 0, last.Value()};
    }
    const auto refused = [&station](std::uint64_t seq, const std::string& why) {
        return Failure{FailureKind::Invalid, "station " + station + ", record " + std::to_string(seq) + ": " + why};
    };

    // Each line on its own first: whole, its own hash right, of this
    // station, numbered and chained one after the other.
    const Json first = Json::parse(lines.front(), nullptr, false);
    if (!first.is_object() || !first.contains("seq") || !first["seq"].is_number_unsigned() ||
        first["seq"].get<std::uint64_t>() == 0 || !first.contains("prev") || !first["prev"].is_string()) {
        return Failure{FailureKind::Invalid, "station " + station + ": the first line is not a ledger record"};
    }
    const std::uint64_t firstSeq = first["seq"].get<std::uint64_t>();
    const std::string firstPrev = first["prev"].get<std::string>();
    LedgerChecker checker;
    checker.ContinueAfter(firstSeq - 1, firstPrev);
    std::vector<std::string> values;  // kColumnCount + 2 for each line
    values.reserve(lines.size() * (kColumnCount + 2));
    std::vector<bool> isNull;
    isNull.reserve(values.capacity());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::uint64_t seq = firstSeq + i;
        if (lines[i].find('\n') != std::string::npos) return refused(seq, "a line holds more than one record");
        checker.Feed(lines[i]);
        checker.Feed("\n");
        if (checker.Faulty()) {
            return refused(seq, "it is not the next record of the ledger (" + checker.Finish().problem + ")");
        }
        const Json record = Json::parse(lines[i], nullptr, false);
        if (!record.contains("station") || !record["station"].is_string() || record["station"] != station) {
            return refused(seq, "it is a record of another station (" +
                                    (record.contains("station") ? TextOf(record["station"]) : "none") + ")");
        }
        values.push_back(std::to_string(seq));
        isNull.push_back(false);
        values.push_back(HashOf(lines[i]));
        isNull.push_back(false);
        for (const Column& column : kColumns) {
            const auto it = record.find(column.name);
            const bool none = it == record.end() || it->is_null();
            std::string text = none ? std::string() : TextOf(*it);
            // A text column holds no NUL; the line itself keeps the
            // character (as \u0000).
            for (char& ch : text) {
                if (ch == '\0') ch = '?';
            }
            values.push_back(std::move(text));
            isNull.push_back(none);
        }
    }

    // A statement for each 1,000 records (a statement takes at most 65,535
    // parameters), its values all parameters.
    constexpr std::size_t kPerStatement = 1000;
    const auto insert = [&](std::size_t from, std::size_t to) -> Result<std::size_t> {
        std::string sql = "INSERT INTO tolv.records (station, seq, line, hash";
        for (const Column& column : kColumns) sql += std::string(", ") + column.name;
        sql += ") VALUES ";
        std::vector<const char*> params;
        params.reserve(1 + (to - from) * (kColumnCount + 3));
        params.push_back(station.c_str());
        for (std::size_t i = from; i < to; ++i) {
            sql += i == from ? "($1" : ",($1";
            const auto add = [&](const char* value, const char* cast) {
                params.push_back(value);
                sql += ",$" + std::to_string(params.size()) + cast;
            };
            add(values[i * (kColumnCount + 2)].c_str(), "::bigint");
            add(lines[i].c_str(), "");
            add(values[i * (kColumnCount + 2) + 1].c_str(), "");
            for (std::size_t k = 0; k < kColumnCount; ++k) {
                const std::size_t at = i * (kColumnCount + 2) + 2 + k;
                add(isNull[at] ? nullptr : values[at].c_str(), kColumns[k].cast);
            }
            sql += ")";
        }
        sql += " ON CONFLICT (station, seq) DO NOTHING";
        Result<PgResult> inserted = c.Exec(sql, params);
        if (!inserted) return inserted.Err().Context("cannot write to the central database");
        return static_cast<std::size_t>(std::strtoull(PQcmdTuples(inserted.Value().get()), nullptr, 10));
    };

    const std::uint64_t lastOfBatch = firstSeq + lines.size() - 1;
    // The transaction's own limit on a silence between its statements: a
    // push whose connection went silent ends on the server, its lock with
    // it, rather than hold up the station's next connection.
    std::string begin = "BEGIN";
    if (const long long idle = c.waits.idleInTransaction.count(); idle > 0) {
        begin += "; SET LOCAL idle_in_transaction_session_timeout = " + std::to_string(idle);
    }
    if (Status begun = c.Script(begin.c_str()); !begun) return begun.Err();
    const auto fail = [&c](Failure failure) {
        c.Rollback();
        return failure;
    };
    if (Status locked =
            c.Run("SELECT pg_advisory_xact_lock(" + std::to_string(kLockSpace) + ", hashtext($1))", {station.c_str()});
        !locked) {
        return fail(locked.Err());
    }
    Result<std::uint64_t> last = c.LastSeq(station.c_str());
    if (!last) return fail(last.Err());
    if (firstSeq > last.Value() + 1) {
        return fail(refused(firstSeq, "the central database holds its records up to " + std::to_string(last.Value()) +
                                          " only: records arrive in order, without a gap"));
    }
    if (firstSeq > 1) {
        const std::string before = std::to_string(firstSeq - 1);
        Result<PgResult> prev = c.Exec("SELECT hash FROM tolv.records WHERE station = $1 AND seq = $2::bigint",
                                       {station.c_str(), before.c_str()});
        if (!prev) return fail(prev.Err());
        if (PQntuples(prev.Value().get()) != 1 || firstPrev != PQgetvalue(prev.Value().get(), 0, 0)) {
            return fail(refused(firstSeq, "it does not follow record " + before +
                                              " of the central database (a rewritten ledger, or a second station "
                                              "with the same name)"));
        }
    }
    std::size_t sent = 0;
    for (std::size_t from = 0; from < lines.size(); from += kPerStatement) {
        Result<std::size_t> inserted = insert(from, std::min(lines.size(), from + kPerStatement));
        if (!inserted) return fail(inserted.Err());
        sent += inserted.Value();
    }
    if (sent < lines.size()) {
        // Some were there: with the same hash, or a conflict.
        const std::string from = std::to_string(firstSeq), to = std::to_string(lastOfBatch);
        Result<PgResult> held = c.Exec(
            "SELECT seq, hash FROM tolv.records WHERE station = $1 AND seq BETWEEN $2::bigint AND $3::bigint ORDER BY "
            "seq",
            {station.c_str(), from.c_str(), to.c_str()});
        if (!held) return fail(held.Err());
        const PGresult* rows = held.Value().get();
        for (int row = 0; row < PQntuples(rows); ++row) {
            const std::uint64_t seq = std::strtoull(PQgetvalue(rows, row, 0), nullptr, 10);
            const std::string& mine = values[(seq - firstSeq) * (kColumnCount + 2) + 1];
            if (mine != PQgetvalue(rows, row, 1)) {
                return fail(refused(seq, std::string("the central database holds another record with this number "
                                                     "(its hash is ") +
                                             std::string(PQgetvalue(rows, row, 1)).substr(0, 12) + "..., not " +
                                             mine.substr(0, 12) +
                                             "...): a rewritten ledger, or a second station with the same name"));
            }
        }
    }
    if (Status committed = c.Run("COMMIT"); !committed) return fail(committed.Err());
    return CentralPushed{sent, lines.size() - sent, std::max(last.Value(), lastOfBatch)};
}

Result<std::vector<std::string>> CentralLedger::Stations() {
    Result<PgResult> rows = connection_->Exec("SELECT DISTINCT station FROM tolv.records ORDER BY station");
    if (!rows) return rows.Err();
    std::vector<std::string> stations;
    for (int row = 0; row < PQntuples(rows.Value().get()); ++row) {
        stations.emplace_back(PQgetvalue(rows.Value().get(), row, 0));
    }
    return stations;
}

Status CentralLedger::Read(const CentralFilter& filter, const std::function<bool(const CentralRecord&)>& each) {
    Connection& c = *connection_;
    // The stations as a JSON array: a list of any length in one parameter.
    std::string stations;
    if (!filter.stations.empty()) stations = Json(filter.stations).dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string since = filter.since ? Rfc3339Utc(*filter.since) : "";
    const std::string until = filter.until ? Rfc3339Utc(*filter.until) : "";
    // A cursor: a few thousand rows at a time, however many there are.
    if (Status begun = c.Run("BEGIN READ ONLY"); !begun) return begun;
    const auto fail = [&c](Failure failure) {
        c.Rollback();
        return failure;
    };
    if (Status declared = c.Run("DECLARE tolv_read NO SCROLL CURSOR FOR SELECT station, seq, line FROM tolv.records "
                                "WHERE ($1::jsonb IS NULL OR station IN (SELECT jsonb_array_elements_text($1::jsonb))) "
                                "AND ($2::timestamptz IS NULL OR time >= $2::timestamptz) "
                                "AND ($3::timestamptz IS NULL OR time < $3::timestamptz) ORDER BY station, seq",
                                {stations.empty() ? nullptr : stations.c_str(), filter.since ? since.c_str() : nullptr,
                                 filter.until ? until.c_str() : nullptr});
        !declared) {
        return fail(declared.Err());
    }
    for (;;) {
        Result<PgResult> rows = c.Exec("FETCH 2000 FROM tolv_read");
        if (!rows) return fail(rows.Err());
        const PGresult* got = rows.Value().get();
        if (PQntuples(got) == 0) break;
        CentralRecord record;
        for (int row = 0; row < PQntuples(got); ++row) {
            record.station.assign(PQgetvalue(got, row, 0), PQgetlength(got, row, 0));
            record.seq = std::strtoull(PQgetvalue(got, row, 1), nullptr, 10);
            record.line.assign(PQgetvalue(got, row, 2), PQgetlength(got, row, 2));
            if (!each(record)) {
                c.Rollback();
                return {};
            }
        }
    }
    return c.Run("COMMIT");
}

Result<std::vector<CentralRecord>> CentralLedger::Records(const std::string& station, std::uint64_t first,
                                                          std::uint64_t last) {
    const std::string from = std::to_string(first), to = std::to_string(last);
    Result<PgResult> rows = connection_->Exec(
        "SELECT seq, line FROM tolv.records WHERE station = $1 AND seq BETWEEN $2::bigint AND $3::bigint ORDER BY seq",
        {station.c_str(), from.c_str(), to.c_str()});
    if (!rows) return rows.Err();
    std::vector<CentralRecord> records;
    const PGresult* got = rows.Value().get();
    records.reserve(PQntuples(got));
    for (int row = 0; row < PQntuples(got); ++row) {
        records.push_back({station, std::strtoull(PQgetvalue(got, row, 0), nullptr, 10),
                           std::string(PQgetvalue(got, row, 1), PQgetlength(got, row, 1))});
    }
    return records;
}

}  // namespace tolv
