// `tolv-update ledger verify FILE` and `tolv-update ledger csv FILE`: a
// station's ledger looked at after the fact, without a lock and without a
// write, a piece at a time; and the central database that every station's
// records are sent to.
#pragma once

#include <ostream>
#include <string>

#include "session/ledger.h"

namespace tolv::cli {

// `kept`: what the caller kept of the ledger's end (--records, --last-hash);
// a ledger that no longer reaches it fails.
int RunLedgerVerify(const std::string& path, const LedgerKept& kept, bool json, std::ostream& out, std::ostream& err);
int RunLedgerVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err);
int RunLedgerCsv(const std::string& path, std::ostream& out, std::ostream& err);

// The central database (`conninfo`: a libpq connection string, already
// looked at by CheckCentralConnInfo). `ledger init-central`: makes its
// schema; `ledger push FILE`: sends the file's records it does not hold;
// `ledger verify --central [--station NAME] [FILE]`: checks the chains it
// holds (of `station` only, when given) and compares it with FILE.
int RunLedgerInitCentral(const std::string& conninfo, std::ostream& out, std::ostream& err);
int RunLedgerPush(const std::string& path, const std::string& conninfo, std::ostream& out, std::ostream& err);
int RunLedgerVerifyCentral(const std::string& conninfo, const std::string& station, const std::string& path,
                           std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
