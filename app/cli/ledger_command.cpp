/*
 * Runs the ledger subcommands and turns each outcome into an exit code. The two file commands feed
 * a ledger line by line through a LedgerChecker and ask for its verdict with Finish() once the
 * reading is over. The three central ones first connect through ConnectCentral, then work on that
 * one connection. What was found in a ledger goes to `out`, a broken chain under verify included,
 * while a source that cannot be read or reached is an error on `err`.
 */
#include "app/cli/ledger_command.h"

#include <nlohmann/json.hpp>

#include "app/cli/report.h"
#include "app/common/exit_codes.h"
#include "session/central_sync.h"
#include "session/ledger_file.h"

namespace tolv::cli {

int RunLedgerVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    // An empty LedgerKept has no record count and no hash, so keptGiven comes out false and the
    // report says nothing of a kept end.
    return RunLedgerVerify(path, LedgerKept{}, json, out, err);
}

int RunLedgerVerify(const std::string& path, const LedgerKept& kept, bool json, std::ostream& out, std::ostream& err) {
    LedgerChecker checker(kept);
    // A file that cannot be read is no verdict on the ledger: `out` stays empty, even with `json`,
    // and only `err` and the exit code tell. The last argument is false here and true in
    // RunLedgerCsv, which wants the lines after a fault as well.
    if (Status read = ReadLedgerFile(path, checker, false); !read) {
        err << "error: cannot read the ledger " << path << ": " << read.Err().text << "\n";
        return kExitFailed;
    }
    const LedgerCheck check = checker.Finish();
    // Either half is enough to count as given: a record count alone or a hash alone.
    const bool keptGiven = kept.records > 0 || !kept.lastHash.empty();
    if (json) {
        nlohmann::json result = {{"file", path}, {"intact", check.intact}, {"records", check.records}};
        // Starts as an object so that a ledger without results gives {} and not null.
        nlohmann::json results = nlohmann::json::object();
        for (const auto& [name, count] : check.results) results[name] = count;
        result["results"] = results;
        // Null, not an empty string, when there is no last hash.
        result["last_hash"] = check.lastHash.empty() ? nlohmann::json(nullptr) : nlohmann::json(check.lastHash);
        // Written only when true; whoever reads the JSON must take a missing key as false. The
        // keys of a fault below are left out of an intact result in the same way.
        if (check.lastUnterminated) result["last_record_unterminated"] = true;
        if (!check.intact) {
            result["line"] = check.badLine;
            result["problem"] = check.problem;
            result["torn_last_line"] = check.tornLast;
            if (keptGiven) result["kept_end_missing"] = check.tailMissing;
        }
        out << Dump(result) << "\n";
    } else if (check.intact) {
        out << path << ": intact, " << check.records << " records";
        for (const auto& [name, count] : check.results) out << ", " << count << " " << name;
        if (check.lastUnterminated) out << "; the last one has no newline after it (a station's next start adds it)";
        if (keptGiven) out << "; it holds the end that was kept";
        out << "\n";
    } else {
        // check.records counts the intact records ahead of the bad line, not the records in the
        // file.
        out << path << ": line " << check.badLine << ": " << check.problem << " (" << check.records
            << " intact records before it)\n";
    }
    return check.intact ? kExitOk : kExitFailed;
}

int RunLedgerCsv(const std::string& path, std::ostream& out, std::ostream& err) {
    bool started = false;
    // The header waits for the first line, so a file that fails before giving one leaves `out`
    // empty instead of holding a lone header.
    LedgerChecker checker({}, [&](std::string_view line) {
        if (!started) out << LedgerCsvHeader();
        started = true;
        out << LedgerCsvRow(line);
    });
    // Every line that holds a record is printed, past a fault too: the
    // warning says where the chain broke.
    const Status read = ReadLedgerFile(path, checker, true);
    if (!read) {
        err << "error: cannot read the ledger " << path << ": " << read.Err().text << "\n";
        return kExitFailed;
    }
    const LedgerCheck check = checker.Finish();
    // A ledger without a record still makes a CSV with its header. This has to come after the read
    // check above, which returns without it.
    if (!started) out << LedgerCsvHeader();
    if (!check.intact) {
        err << "warning: " << path << ": line " << check.badLine << ": " << check.problem
            << "; run `tolv-update ledger verify` on it\n";
        // The rows are already on `out` by now; the exit code tells a script that they come from a
        // broken chain.
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

// Null means the connection failed and the reason is already on `err`, so callers only return
// kExitFailed.
std::unique_ptr<CentralLedger> ConnectCentral(const std::string& conninfo, std::ostream& err) {
    Result<std::unique_ptr<CentralLedger>> central = CentralLedger::Connect(conninfo);
    if (!central) {
        err << "error: " << central.Err().text << "\n";
        return nullptr;
    }
    return std::move(central).Value();
}

}  // namespace

int RunLedgerInitCentral(const std::string& conninfo, std::ostream& out, std::ostream& err) {
    auto central = ConnectCentral(conninfo, err);
    if (!central) return kExitFailed;
    // Asked before EnsureSchema, since afterwards a schema just made looks like one that was
    // there. Version 0 beforehand reads "is made", any other "is there". A failed question is
    // carried into `made` and EnsureSchema is not called, so before.Value() is reached only when
    // it holds a value.
    Result<int> before = central->SchemaVersion();
    Status made = before ? central->EnsureSchema() : Status(before.Err());
    if (!made) {
        err << "error: " << made.Err().text << "\n";
        return kExitFailed;
    }
    out << "the central database's schema " << (before.Value() == 0 ? "is made" : "is there") << ", version "
        << central->SchemaVersion().Value() << "\n";
    return kExitOk;
}

int RunLedgerPush(const std::string& path, const std::string& conninfo, std::ostream& out, std::ostream& err) {
    auto central = ConnectCentral(conninfo, err);
    if (!central) return kExitFailed;
    Status schema = central->EnsureSchema();
    // Records are sent only once the schema is in place; a schema error takes the place of the
    // push result, so both failures leave through one branch.
    Result<CentralFileSent> sent = schema ? PushLedgerFile(*central, path) : Result<CentralFileSent>(schema.Err());
    if (!sent) {
        err << "error: " << sent.Err().text << "\n";
        return kExitFailed;
    }
    // Without a record there is no station to name. Nothing to send counts as success.
    if (sent->station.empty()) {
        out << path << ": no record to send\n";
        return kExitOk;
    }
    out << path << ": station " << sent->station << ": " << sent->sent << " sent, " << sent->already
        << " already there; the central database holds records 1 to " << sent->lastSeq;
    // A last line cut short is mentioned but does not change the exit code.
    if (sent->tornLast) out << "; the last line is cut short and was not sent";
    out << "\n";
    return kExitOk;
}

int RunLedgerVerifyCentral(const std::string& conninfo, const std::string& station, const std::string& path,
                           std::ostream& out, std::ostream& err) {
    auto central = ConnectCentral(conninfo, err);
    if (!central) return kExitFailed;
    std::vector<std::string> stations;
    // An empty list asks for the chains of all stations.
    if (!station.empty()) stations.push_back(station);
    Result<std::vector<CentralChain>> chains = CheckCentralChains(*central, stations);
    if (!chains) {
        err << "error: " << chains.Err().text << "\n";
        return kExitFailed;
    }
    bool good = true;
    if (chains->empty()) out << "central: no record of any station\n";
    for (const CentralChain& chain : chains.Value()) {
        out << "central: station " << chain.station << ": " << chain.Verdict() << "\n";
        // A chain with no records has nothing broken in it, so the count is tested too. One bad
        // chain settles the result, but the loop goes on and prints the verdict of the others.
        good = good && chain.check.intact && chain.check.records > 0;
    }
    if (path.empty()) return good ? kExitOk : kExitFailed;

    Result<CentralComparison> compared = CompareWithCentral(*central, path, station);
    if (!compared) {
        err << "error: " << compared.Err().text << "\n";
        return kExitFailed;
    }
    const CentralComparison& c = compared.Value();
    for (const std::string& finding : c.Findings()) out << path << ": " << finding << "\n";
    // Both must hold: a file equal to the central records does not make up for a broken chain
    // there.
    return good && c.Equal() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
