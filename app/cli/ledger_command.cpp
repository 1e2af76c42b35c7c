#include "app/cli/ledger_command.h"

#include <nlohmann/json.hpp>

#include "app/common/exit_codes.h"
#include "session/ledger.h"

namespace tolv::cli {

namespace {

std::string Dump(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int RunLedgerVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    std::string text, why;
    if (!ReadWholeFile(path, text, why)) {
        err << "error: cannot read the ledger " << path << ": " << why << "\n";
        return kExitFailed;
    }
    const LedgerCheck check = CheckLedger(text);
    if (json) {
        nlohmann::json result = {{"file", path}, {"intact", check.intact}, {"records", check.records}};
        nlohmann::json results = nlohmann::json::object();
        for (const auto& [name, count] : check.results) results[name] = count;
        result["results"] = results;
        if (!check.intact) {
            result["line"] = check.badLine;
            result["problem"] = check.problem;
            result["torn_last_line"] = check.tornLast;
        }
        out << Dump(result) << "\n";
    } else if (check.intact) {
        out << path << ": intact, " << check.records << " records";
        for (const auto& [name, count] : check.results) out << ", " << count << " " << name;
        out << "\n";
    } else {
        out << path << ": line " << check.badLine << ": " << check.problem << " (" << check.records
            << " intact records before it)\n";
    }
    return check.intact ? kExitOk : kExitFailed;
}

int RunLedgerCsv(const std::string& path, std::ostream& out, std::ostream& err) {
    std::string text, why;
    if (!ReadWholeFile(path, text, why)) {
        err << "error: cannot read the ledger " << path << ": " << why << "\n";
        return kExitFailed;
    }
    const LedgerCheck check = CheckLedger(text);
    out << LedgerCsv(text);
    if (!check.intact) {
        err << "warning: " << path << ": line " << check.badLine << ": " << check.problem
            << "; run `tolv-update ledger verify` on it\n";
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace tolv::cli
