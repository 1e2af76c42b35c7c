#include "support/pg_server.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tolv::test {

namespace {

// The newest server the system has (Debian keeps each under its version).
std::string ServerBin() {
    if (const char* given = std::getenv("TOLV_PG_BIN")) return given;
    std::string best;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string bin = (entry.path() / "bin").string();
        if (std::filesystem::exists(bin + "/initdb") &&
            (best.empty() || std::stoi(entry.path().filename().string()) >
                                 std::stoi(std::filesystem::path(best).parent_path().filename().string()))) {
            best = bin;
        }
    }
    return best;
}

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(s);
    return port;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// initdb will not run as root: the server then runs as nobody.
std::string AsServerUser() { return geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : ""; }

std::string Tail(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

struct Connection {
    PGconn* pg;
    ~Connection() { PQfinish(pg); }
};

}  // namespace

Result<PgServer*> PgServer::Shared() {
    static std::unique_ptr<PgServer> server;
    static std::optional<Failure> failed;
    if (!server && !failed) {
        std::unique_ptr<PgServer> started(new PgServer());
        if (Status up = started->Start(); !up) {
            failed = up.Err();
        } else {
            server = std::move(started);
        }
    }
    if (failed) return *failed;
    return server.get();
}

Status PgServer::Start() {
    bin_ = ServerBin();
    if (bin_.empty()) return Failure{FailureKind::NotFound, "no PostgreSQL server under /usr/lib/postgresql"};
    char folder[] = "/tmp/tolv-pg-XXXXXX";
    if (!mkdtemp(folder)) return Failure{FailureKind::Io, "cannot make a folder for the server"};
    folder_ = folder;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || chown(folder, nobody->pw_uid, nobody->pw_gid) != 0) {
            return Failure{FailureKind::Io, "cannot give the server's folder to nobody"};
        }
    }
    // Stops the server and removes its folder when this program's end of
    // the pipe closes, however the program ends.
    int pipeEnds[2];
    // Close-on-exec: the server and the commands below must not hold it.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return Failure{FailureKind::Io, "cannot make a pipe"};
    const std::string stop = "read _; " + AsServerUser() + Quoted(bin_ + "/pg_ctl") + " -D " +
                             Quoted(folder_ + "/data") + " -m immediate stop >/dev/null 2>&1; rm -rf " +
                             Quoted(folder_);
    const pid_t stopper = fork();
    if (stopper == 0) {
        // Nor may the stopper hold the program's output (a test runner
        // waits for it to close).
        const int null = open("/dev/null", O_WRONLY);
        dup2(pipeEnds[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        setsid();
        execl("/bin/sh", "sh", "-c", stop.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[0]);
    if (stopper < 0) {
        close(pipeEnds[1]);
        return Failure{FailureKind::Io, "cannot start the server's stopper"};
    }
    watchdog_ = pipeEnds[1];

    const std::string initdb = AsServerUser() + Quoted(bin_ + "/initdb") + " -D " + Quoted(folder_ + "/data") +
                               " -U postgres --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C "
                               "--no-sync >" +
                               Quoted(folder_ + "/initdb.log") + " 2>&1";
    if (std::system(initdb.c_str()) != 0) {
        return Failure{FailureKind::Io, "initdb failed: " + Tail(folder_ + "/initdb.log")};
    }
    // Another program may take the free port first: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        const std::string start =
            AsServerUser() + Quoted(bin_ + "/pg_ctl") + " -D " + Quoted(folder_ + "/data") + " -l " +
            Quoted(folder_ + "/server.log") + " -w -t 60 -o " +
            Quoted("-p " + std::to_string(port_) + " -k " + folder_ +
                   " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off") +
            " start >/dev/null 2>&1";
        if (std::system(start.c_str()) == 0) return {};
    }
    return Failure{FailureKind::Io, "the server would not start: " + Tail(folder_ + "/server.log")};
}

PgServer::~PgServer() {
    if (watchdog_ >= 0) close(watchdog_);
}

std::string PgServer::ConnInfo(const std::string& database, const std::string& user) const {
    return "host=" + folder_ + " port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
}

std::string PgServer::TcpConnInfo(const std::string& database, const std::string& user) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
}

Result<std::string> PgServer::Value(const std::string& database, const std::string& sql) const {
    Connection c{PQconnectdb(ConnInfo(database).c_str())};
    if (PQstatus(c.pg) != CONNECTION_OK) return Failure{FailureKind::Io, PQerrorMessage(c.pg)};
    PGresult* result = PQexec(c.pg, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    const std::string problem = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        return Failure{FailureKind::Other, sql + ": " + problem};
    }
    return value;
}

Status PgServer::Run(const std::string& database, const std::string& sql) const {
    Result<std::string> done = Value(database, sql);
    if (!done) return done.Err();
    return {};
}

Result<std::string> PgServer::NewDatabase() {
    const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    if (Status made = Run("postgres", "CREATE DATABASE " + name + " STRATEGY FILE_COPY"); !made) return made.Err();
    return name;
}

Result<PgDatabase> NewPgDatabase() {
    Result<PgServer*> server = PgServer::Shared();
    if (!server) return server.Err();
    Result<std::string> database = server.Value()->NewDatabase();
    if (!database) return database.Err();
    return PgDatabase{server.Value(), database.Value()};
}

}  // namespace tolv::test
