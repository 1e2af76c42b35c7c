#include "app/cli/ledger_command.h"

#include <nlohmann/json.hpp>

#include "app/cli/report.h"
#include "app/common/exit_codes.h"
#include "session/central_sync.h"
#include "session/ledger_file.h"

namespace tolv::cli {

int RunLedgerVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    return RunLedgerVerify(path, LedgerKept{}, json, out, err);
}

int RunLedgerVerify(const std::string& path, const LedgerKept& kept, bool json, std::ostream& out, std::ostream& err) {
    LedgerChecker checker(kept);
    if (Status read = ReadLedgerFile(path, checker, false); !read) {
        err << "error: cannot read the ledger " << path << ": " << read.Err().text << "\n";
        return kExitFailed;
    }
    const LedgerCheck check = checker.Finish();
    const bool keptGiven = kept.records > 0 || !kept.lastHash.empty();
    if (json) {
        nlohmann::json result = {{"file", path}, {"intact", check.intact}, {"records", check.records}};
        nlohmann::json results = nlohmann::json::object();
        for (const auto& [name, count] : check.results) results[name] = count;
        result["results"] = results;
        result["last_hash"] = check.lastHash.empty() ? nlohmann::json(nullptr) : nlohmann::json(check.lastHash);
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
        out << path << ": line " << check.badLine << ": " << check.problem << " (" << check.records
            << " intact records before it)\n";
    }
    return check.intact ? kExitOk : kExitFailed;
}

int RunLedgerCsv(const std::string& path, std::ostream& out, std::ostream& err) {
    bool started = false;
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
    if (!started) out << LedgerCsvHeader();
    if (!check.intact) {
        err << "warning: " << path << ": line " << check.badLine << ": " << check.problem
            << "; run `tolv-update ledger verify` on it\n";
        return kExitFailed;
    }
    return kExitOk;
}

namespace {

std::unique_ptr<CentralLedger> ConnectCentral(const std::string& conninfo, std::ostream& err) {
    Result<std::unique_ptr<CentralLedger>> central = CentralLedger::Connect(conninfo);
    if (!central) {
        err << "error: " << central.Err().text << "\n";
        return nullptr;
    }
    return std::move(central).Value();
}

// "record 7 is", "3 records, the first of them record 7, are"
std::string SomeRecords(std::size_t count, std::uint64_t first, const char* one, const char* many) {
    if (count == 1) return "record " + std::to_string(first) + " " + one;
    return std::to_string(count) + " records, the first of them record " + std::to_string(first) + ", " + many;
}

}  // namespace

int RunLedgerInitCentral(const std::string& conninfo, std::ostream& out, std::ostream& err) {
    auto central = ConnectCentral(conninfo, err);
    if (!central) return kExitFailed;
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
    Result<CentralFileSent> sent = schema ? PushLedgerFile(*central, path) : Result<CentralFileSent>(schema.Err());
    if (!sent) {
        err << "error: " << sent.Err().text << "\n";
        return kExitFailed;
    }
    if (sent->station.empty()) {
        out << path << ": no record to send\n";
        return kExitOk;
    }
    out << path << ": station " << sent->station << ": " << sent->sent << " sent, " << sent->already
        << " already there; the central database holds records 1 to " << sent->lastSeq;
    if (sent->tornLast) out << "; the last line is cut short and was not sent";
    out << "\n";
    return kExitOk;
}

int RunLedgerVerifyCentral(const std::string& conninfo, const std::string& station, const std::string& path,
                           std::ostream& out, std::ostream& err) {
    auto central = ConnectCentral(conninfo, err);
    if (!central) return kExitFailed;
    std::vector<std::string> stations;
    if (!station.empty()) stations.push_back(station);
    Result<std::vector<CentralChain>> chains = CheckCentralChains(*central, stations);
    if (!chains) {
        err << "error: " << chains.Err().text << "\n";
        return kExitFailed;
    }
    bool good = true;
    if (chains->empty()) out << "central: no record of any station\n";
    for (const CentralChain& chain : chains.Value()) {
        const LedgerCheck& check = chain.check;
        out << "central: station " << chain.station << ": ";
        if (check.intact && check.records == 0) {
            out << "no record\n";
            good = false;
        } else if (check.intact) {
            out << "intact, " << check.records << " records\n";
        } else {
            out << "record " << check.badLine << ": " << check.problem << " (" << check.records
                << " intact records before it)\n";
            good = false;
        }
    }
    if (path.empty()) return good ? kExitOk : kExitFailed;

    Result<CentralComparison> compared = CompareWithCentral(*central, path, station);
    if (!compared) {
        err << "error: " << compared.Err().text << "\n";
        return kExitFailed;
    }
    const CentralComparison& c = compared.Value();
    if (!c.file.intact) {
        out << path << ": line " << c.file.badLine << ": " << c.file.problem << " (" << c.file.records
            << " intact records before it)\n";
    }
    if (c.station.empty()) {
        out << path << ": no record to compare\n";
    } else if (c.Equal()) {
        out << path << ": the central database holds the same " << c.same << " records of station " << c.station
            << "\n";
    } else {
        if (c.missing > 0) {
            out << path << ": " << SomeRecords(c.missing, c.firstMissing, "is", "are")
                << " in the file but not in the central database\n";
        }
        if (c.different > 0) {
            out << path << ": " << SomeRecords(c.different, c.firstDifferent, "differs", "differ")
                << " between the file and the central database\n";
        }
        if (c.extraFrom > 0) {
            out << path << ": record" << (c.extraTo > c.extraFrom ? "s " + std::to_string(c.extraFrom) + " to " : " ")
                << c.extraTo << (c.extraTo > c.extraFrom ? " are" : " is")
                << " in the central database but not in the file\n";
        }
    }
    return good && c.Equal() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
