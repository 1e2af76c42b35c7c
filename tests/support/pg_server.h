// A PostgreSQL server of a test program's own: initdb into a temporary
// folder, started on a free port with its socket in that folder (and on
// 127.0.0.1, where a role must give its password), stopped and removed when
// the program ends, even when it is killed. One a program; a database of
// its own for each test, so that tests do not see each other's records.
#pragma once

#include <memory>
#include <string>

#include "device/result.h"

namespace tolv::test {

class PgServer {
public:
    // The program's server, started on first use. A failure (no PostgreSQL
    // on this machine, it would not start) says why.
    static Result<PgServer*> Shared();

    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // A new database, empty; its name.
    Result<std::string> NewDatabase();
    // Connection strings: over the socket (no password asked), or over
    // TCP (a password from PGPASSFILE).
    std::string ConnInfo(const std::string& database, const std::string& user = "postgres") const;
    std::string TcpConnInfo(const std::string& database, const std::string& user) const;
    // Runs `sql` (statements separated by ;) as the superuser.
    Status Run(const std::string& database, const std::string& sql) const;
    // The first column of the first row of `sql`'s answer, as the superuser.
    Result<std::string> Value(const std::string& database, const std::string& sql) const;

    const std::string& Folder() const { return folder_; }
    int Port() const { return port_; }

private:
    PgServer() = default;
    Status Start();

    std::string folder_;
    std::string bin_;
    int port_ = 0;
    int watchdog_ = -1;  // the write end of the pipe the stopper waits on
    int databases_ = 0;
};

// What a test starts with: the program's server and a new database in it.
struct PgDatabase {
    PgServer* server = nullptr;
    std::string name;
};
Result<PgDatabase> NewPgDatabase();

}  // namespace tolv::test
