// The station's ledger after years on a line: a station that starts on a
// ledger of 500,000 records, and `ledger verify` and `ledger csv` on it,
// each against the same on a ledger of 10 records. Reading a ledger keeps
// what its chain needs, not the file: the memory must not grow with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

// Writes a ledger of `records` chained records as a station writes them;
// its size in bytes, 0 when it could not be written.
std::uint64_t MakeLedger(const std::string& path, std::size_t records);

// Adds the ledger's rows; false with `error` set when a run went wrong.
bool AddLedgerFigures(FigurePage& page, const Programs& programs, std::string& error);

}  // namespace tolv::bench
