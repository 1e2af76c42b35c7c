// A ledger file is whatever is on the disk when `ledger verify`, `ledger csv`
// or a station's start reads it: any bytes must give a verdict that names a
// line, or an intact chain, and CSV, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tolv::LedgerCheck check = tolv::CheckLedger(text);
    if (check.intact != (check.badLine == 0)) std::abort();
    if (!check.intact && check.problem.empty()) std::abort();
    if (check.intactBytes > text.size()) std::abort();
    std::size_t counted = 0;
    for (const auto& [result, n] : check.results) counted += n;
    if (counted > check.records) std::abort();
    const std::string csv = tolv::LedgerCsv(text);
    if (csv.rfind("seq,", 0) != 0) std::abort();
    return 0;
}
