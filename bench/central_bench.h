// The central database: a station's ledger of 50,000 records sent to a
// PostgreSQL server of the benchmark's own by `tolv-update ledger push`, as
// a station that was cut off from it for weeks catches up.
#pragma once

#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

// Adds the central database's rows; false with `error` set when a run went
// wrong (no PostgreSQL server on this machine, a push that failed).
bool AddCentralFigures(FigurePage& page, const Programs& programs, std::string& error);

}  // namespace tolv::bench
