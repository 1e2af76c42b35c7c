// `tolv-update ledger verify FILE` and `tolv-update ledger csv FILE`: a
// station's ledger looked at after the fact, without a lock and without a
// write.
#pragma once

#include <ostream>
#include <string>

namespace tolv::cli {

int RunLedgerVerify(const std::string& path, bool json, std::ostream& out, std::ostream& err);
int RunLedgerCsv(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
