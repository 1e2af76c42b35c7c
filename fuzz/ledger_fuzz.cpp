// A ledger file is whatever is on the disk when `ledger verify`, `ledger csv`
// or a station's start reads it: any bytes must give a verdict that names a
// line, or an intact chain, and CSV, never a crash. They are read a piece at
// a time; where the pieces end must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tolv::LedgerCheck check = tolv::CheckLedger(text);
    if (check.intact != (check.badLine == 0)) std::abort();
    if (!check.intact && check.problem.empty()) std::abort();
    if (check.intactBytes > text.size()) std::abort();
    if (check.tornLast && text.compare(check.intactBytes, std::string::npos, check.torn) != 0) std::abort();
    std::size_t counted = 0;
    for (const auto& [result, n] : check.results) counted += n;
    if (counted > check.records) std::abort();
    const std::string csv = tolv::LedgerCsv(text);
    if (csv.rfind("seq,", 0) != 0) std::abort();

    // The first byte chooses the pieces' length.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
    std::string streamed = tolv::LedgerCsvHeader();
    tolv::LedgerChecker checker({}, [&streamed](std::string_view line) { streamed += tolv::LedgerCsvRow(line); });
    for (std::size_t at = 0; at < text.size(); at += piece) checker.Feed(std::string_view(text).substr(at, piece));
    const tolv::LedgerCheck pieces = checker.Finish();
    if (pieces.intact != check.intact || pieces.records != check.records || pieces.badLine != check.badLine ||
        pieces.problem != check.problem || pieces.intactBytes != check.intactBytes ||
        pieces.lastHash != check.lastHash) {
        std::abort();
    }
    if (streamed != csv) std::abort();
    return 0;
}
