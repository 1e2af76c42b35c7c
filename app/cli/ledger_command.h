// `tolv-update ledger verify FILE` and `tolv-update ledger csv FILE`: a
// station's ledger looked at after the fact, without a lock and without a
// write, a piece at a time.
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

}  // namespace tolv::cli
