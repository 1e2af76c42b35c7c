/*
 * A ledger file is read twice before anything is concluded from it: the first pass checks its
 * chain and learns the station, the second hands on only the records the first found intact, in
 * batches or ranges so that the whole file is never held. Sending and comparing both run on these
 * two passes, while the chain check feeds the database's rows through the same kind of checker. A
 * failure met inside a reading callback is kept in a local and returned after the read, since the
 * callback itself can only say stop. The functions share no state beyond the CentralLedger passed
 * in.
 */
#include "session/central_sync.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "session/ledger_file.h"

namespace tolv {

namespace {

// The file's chain, and the station its first record names.
struct FileLook {
    LedgerCheck check;
    std::string station;
};

// A broken chain is no failure here: it comes back in `check`, and the caller decides what it
// means. Only a file that cannot be read fails. `station` stays empty when the first line is not a
// JSON object or has no string under "station".
Result<FileLook> LookAt(const std::string& path) {
    FileLook look;
    bool first = true;
    LedgerChecker checker({}, [&](std::string_view line) {
        if (!first) return;
        first = false;
        // The last argument turns parse exceptions off: text that is not JSON gives a discarded
        // value, which the is_object test then rejects.
        const nlohmann::json record = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (record.is_object() && record.contains("station") && record["station"].is_string()) {
            look.station = record["station"].get<std::string>();
        }
    });
    if (Status read = ReadLedgerFile(path, checker, false); !read) {
        return read.Err().Context("cannot read the ledger " + path);
    }
    look.check = checker.Finish();
    return look;
}

// Hands the file's records `from` to `to` (numbered from 1) to `each`, a
// piece of the file at a time; `each` returns false to stop.
Status EachRecord(const std::string& path, std::size_t from, std::size_t to,
                  const std::function<bool(std::size_t seq, std::string_view line)>& each) {
    std::size_t number = 0;
    bool going = true;
    // The checker serves only to cut the pieces into lines; its verdict is not asked for.
    LedgerChecker lines({}, [&](std::string_view line) {
        ++number;
        // `going` stays false once `each` has declined: the piece in hand may still hold further
        // lines, and they must not reach `each`.
        if (going && number >= from && number <= to) going = each(number, line);
    });
    Status read = ReadLedgerFile(path, [&](std::string_view piece) {
        lines.Feed(piece);
        return going && number < to;
    });
    if (!read) return read.Err().Context("cannot read the ledger " + path);
    if (going && number < to) lines.Finish();  // the last record, without its newline
    return {};
}

// "record 7 is", "3 records, the first of them record 7, are"
std::string SomeRecords(std::size_t count, std::uint64_t first, const char* one, const char* many) {
    if (count == 1) return "record " + std::to_string(first) + " " + one;
    return std::to_string(count) + " records, the first of them record " + std::to_string(first) + ", " + many;
}

std::string FaultOf(const LedgerCheck& check, const char* where) {
    return where + std::to_string(check.badLine) + ": " + check.problem + " (" + std::to_string(check.records) +
           " intact records before it)";
}

Failure Broken(const std::string& path, const LedgerCheck& check) {
    return Failure{FailureKind::Invalid,
                   "the ledger " + path + ": line " + std::to_string(check.badLine) + ": " + check.problem};
}

}  // namespace

// The second pass is bounded by the first one's count, so records a running station appends in
// between wait for the next call instead of going out unchecked. Each batch is a transaction of
// its own: when one fails, those before it stay, and a repeated call resumes from them.
Result<CentralFileSent> PushLedgerFile(CentralLedger& central, const std::string& path, std::size_t batch) {
    Result<FileLook> look = LookAt(path);
    if (!look) return look.Err();
    const LedgerCheck& check = look->check;
    // A last line cut short is one a station is writing now (or was killed
    // writing): the records before it go.
    if (!check.intact && !check.tornLast) {
        Failure broken = Broken(path, check);
        broken.text += "; nothing was sent";
        return broken;
    }
    CentralFileSent result;
    result.records = check.records;
    result.tornLast = check.tornLast;
    if (check.records == 0) return result;
    result.station = look->station;

    Result<std::uint64_t> last = central.LastSeq(result.station);
    if (!last) return last.Err();
    // The database may be ahead of the file: at 12 against a file of 10, `already` is 10 while
    // `lastSeq` says 12.
    result.already = static_cast<std::size_t>(std::min<std::uint64_t>(last.Value(), check.records));
    result.lastSeq = last.Value();
    // With 4 of 10 records held, sending starts at 4, not 5: Push finds record 4 there with the
    // same hash, and `sent` comes to 6. With none held there is nothing to overlap, and it starts
    // at 1.
    const std::size_t from = result.already == 0 ? 1 : result.already;
    std::vector<std::string> lines;
    lines.reserve(batch);
    std::optional<Failure> failed;
    // Returning false only ends the reading; the reason travels in `failed`, which has to be
    // looked at after EachRecord.
    const auto send = [&]() {
        Result<CentralPushed> pushed = central.Push(result.station, lines);
        lines.clear();
        if (!pushed) {
            failed = pushed.Err();
            return false;
        }
        result.sent += pushed->sent;
        result.lastSeq = pushed->lastSeq;
        return true;
    };
    Status read = EachRecord(path, from, check.records, [&](std::size_t, std::string_view line) {
        lines.emplace_back(line);
        return lines.size() < batch || send();
    });
    if (!read) return read.Err();
    // What did not fill a batch: 2500 records in batches of 1000 leave 500 for here.
    if (!failed && !lines.empty()) send();
    if (failed) return *failed;
    return result;
}

// Relies on Read giving rows by station and then seq: a change of name is the sign that a chain
// has ended, and the count of rows within it is the seq expected next. Stations that were given
// keep the caller's order.
Result<std::vector<CentralChain>> CheckCentralChains(CentralLedger& central, const std::vector<std::string>& stations) {
    std::vector<CentralChain> chains;
    for (const std::string& station : stations) chains.push_back({station, {}});
    std::map<std::string, std::size_t> at;  // the chain of each station in `chains`
    for (std::size_t i = 0; i < chains.size(); ++i) at[chains[i].station] = i;

    std::string current;
    std::unique_ptr<LedgerChecker> checker;
    std::size_t rows = 0;
    std::string rowProblem;
    std::uint64_t rowBad = 0;
    const auto finish = [&]() {
        if (!checker) return;
        LedgerCheck check = checker->Finish();
        // The earliest fault is the one reported. Rows 1, 2, 4 go wrong at the third: `badLine`
        // becomes 3 and `records` 2, although the chain of the two rows fed is intact.
        if (!rowProblem.empty() && (check.intact || check.badLine > rowBad)) {
            check.intact = false;
            check.badLine = rowBad;
            check.records = rowBad - 1;
            check.problem = rowProblem;
        }
        // With no stations given the list starts empty, and each station is added when its chain
        // ends.
        if (!at.count(current)) {
            at[current] = chains.size();
            chains.push_back({current, {}});
        }
        chains[at[current]].check = std::move(check);
        checker.reset();
    };
    Status read = central.Read({stations, {}, {}}, [&](const CentralRecord& record) {
        if (!checker || record.station != current) {
            // Must come before the resets below: it files the result under the old `current` and
            // still needs the old `rowProblem`.
            finish();
            current = record.station;
            checker = std::make_unique<LedgerChecker>();
            rows = 0;
            rowProblem.clear();
        }
        // A fault ends the check of this station only; returning false would also skip the
        // stations after it.
        if (checker->Faulty() || !rowProblem.empty()) return true;
        ++rows;
        // The line holds its number, and so does its row: a row whose key
        // was changed (or a record filed under another number) is caught
        // here, the rest by the chain.
        if (record.seq != rows) {
            rowBad = rows;
            rowProblem = "the row numbered " + std::to_string(record.seq) + " is where record " + std::to_string(rows) +
                         " should be: a record is missing or was renumbered";
            return true;
        }
        checker->Feed(record.line);
        checker->Feed("\n");
        return true;
    });
    if (!read) return read.Err();
    // The last station has no following row to close its chain.
    finish();
    if (stations.empty()) {
        // The database may order text by its own collation; this gives plain string order whatever
        // that is.
        std::sort(chains.begin(), chains.end(),
                  [](const CentralChain& a, const CentralChain& b) { return a.station < b.station; });
    }
    // A station without rows never had a checker, so its result is as constructed; marked intact,
    // its verdict reads "no record". A bad first record has `badLine` 1 and is left as it is.
    for (CentralChain& chain : chains) {
        if (chain.check.records == 0 && chain.check.badLine == 0) chain.check.intact = true;
    }
    return chains;
}

Result<CentralComparison> CompareWithCentral(CentralLedger& central, const std::string& path,
                                             const std::string& station) {
    Result<FileLook> look = LookAt(path);
    if (!look) return look.Err();
    CentralComparison result;
    result.file = look->check;
    result.station = station.empty() ? look->station : station;
    // Without a name there is nothing to ask the database: the counts stay 0 and Findings says so.
    if (result.station.empty()) return result;

    // A range of the file at a time against the same range of the database.
    constexpr std::size_t kRange = 2000;
    std::vector<std::string> lines;
    std::size_t firstOfRange = 1;
    std::optional<Failure> failed;
    // Needs at least one line, as the range ends at first + size - 1: the first full range is 1 to
    // 2000, the next starts at 2001.
    const auto compare = [&]() {
        const std::uint64_t lastOfRange = firstOfRange + lines.size() - 1;
        Result<std::vector<CentralRecord>> held = central.Records(result.station, firstOfRange, lastOfRange);
        if (!held) {
            failed = held.Err();
            return false;
        }
        // Both sides ascend by seq, so one walk pairs them. With file records 1, 2, 3 and rows 1,
        // 3, record 2 meets row 3 and is missing; the row then waits for record 3.
        auto row = held->begin();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::uint64_t seq = firstOfRange + i;
            while (row != held->end() && row->seq < seq) ++row;
            if (row == held->end() || row->seq != seq) {
                if (result.missing++ == 0) result.firstMissing = seq;
            } else if (row->line != lines[i]) {
                if (result.different++ == 0) result.firstDifferent = seq;
            } else {
                ++result.same;
            }
        }
        firstOfRange = lastOfRange + 1;
        lines.clear();
        return true;
    };
    Status read = EachRecord(path, 1, result.file.records, [&](std::size_t, std::string_view line) {
        lines.emplace_back(line);
        return lines.size() < kRange || compare();
    });
    if (!read) return read.Err();
    if (!failed && !lines.empty()) compare();
    if (failed) return *failed;

    Result<std::uint64_t> last = central.LastSeq(result.station);
    if (!last) return last.Err();
    if (last.Value() > result.file.records) {
        result.extraFrom = result.file.records + 1;
        result.extraTo = last.Value();
    }
    return result;
}

std::string CentralChain::Verdict() const {
    if (!check.intact) return FaultOf(check, "record ");
    if (check.records == 0) return "no record";
    return "intact, " + std::to_string(check.records) + " records";
}

// Several findings can stand together, but the sentence that both are the same needs Equal, so a
// file with a fault never gets it, even when all its intact records match.
std::vector<std::string> CentralComparison::Findings() const {
    std::vector<std::string> said;
    if (!file.intact) said.push_back(FaultOf(file, "line "));
    if (station.empty()) {
        said.push_back("no record to compare");
    } else if (Equal()) {
        said.push_back("the central database holds the same " + std::to_string(same) + " records of station " +
                       station);
    }
    if (missing > 0) {
        said.push_back(SomeRecords(missing, firstMissing, "is", "are") +
                       " in the file but not in the central database");
    }
    if (different > 0) {
        said.push_back(SomeRecords(different, firstDifferent, "differs", "differ") +
                       " between the file and the central database");
    }
    if (extraFrom > 0) {
        said.push_back((extraTo > extraFrom
                            ? "records " + std::to_string(extraFrom) + " to " + std::to_string(extraTo) + " are"
                            : "record " + std::to_string(extraTo) + " is") +
                       " in the central database but not in the file");
    }
    return said;
}

}  // namespace tolv
