// A station's ledger file and the central database side by side: the
// file's unsent records sent on, each station's chain checked where the
// database holds it, and the database compared with the file record for
// record. Both are read a piece at a time, however long they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/result.h"
#include "session/central_ledger.h"
#include "session/ledger.h"

namespace tolv {

// What sending a ledger file's records did.
struct CentralFileSent {
    std::string station;        // of the file's records; empty: the file holds none
    std::size_t records = 0;    // the file's intact records
    std::size_t sent = 0;       // written now
    std::size_t already = 0;    // of the file's records, the ones the database held before
    std::uint64_t lastSeq = 0;  // the last the database holds for the station now
    bool tornLast = false;      // a last line cut short (a station writing it now) was not sent
};

// Checks the file's chain (nothing is sent from a broken one), asks the
// database where the station's records end, and sends the rest in batches
// of `batch`, each in one transaction. The last record the database held
// is sent again, so that a database that holds another ledger's records
// under the name is a conflict, not a silent success.
Result<CentralFileSent> PushLedgerFile(CentralLedger& central, const std::string& path, std::size_t batch = 1000);

// One station's chain as the database holds it, by the rules of a file:
// `check.badLine` is the seq of the first bad record.
struct CentralChain {
    std::string station;
    LedgerCheck check;

    // "intact, 8 records", "record 3: ... (2 intact records before it)",
    // "no record"
    std::string Verdict() const;
};

// The chains of `stations` (empty: every station the database holds); a
// station given that has no records comes back with none.
Result<std::vector<CentralChain>> CheckCentralChains(CentralLedger& central, const std::vector<std::string>& stations);

// The database against one station's ledger file.
struct CentralComparison {
    std::string station;  // empty: the file holds no record (and none was given)
    LedgerCheck file;     // the file's own chain; only its intact records are compared
    std::size_t same = 0;
    std::size_t different = 0;         // in both, with another text
    std::uint64_t firstDifferent = 0;  // 0: none
    std::size_t missing = 0;           // in the file, not in the database
    std::uint64_t firstMissing = 0;    // 0: none
    std::uint64_t extraFrom = 0;       // the database's records after the file's last; 0: none
    std::uint64_t extraTo = 0;

    bool Equal() const { return file.intact && different == 0 && missing == 0 && extraFrom == 0; }
    // What was found, a sentence each: the file's own fault, then the
    // records in one and not the other, or that the two are the same.
    std::vector<std::string> Findings() const;
};

// `station`: whose records the file is compared with; empty: the station
// its records name.
Result<CentralComparison> CompareWithCentral(CentralLedger& central, const std::string& path,
                                             const std::string& station);

}  // namespace tolv
