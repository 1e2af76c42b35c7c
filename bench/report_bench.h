// The line's report over a ledger of years: `tolv-update ledger report` on
// 500,000 records, against the same on 10. The report keeps aggregates and
// one entry per unit seen: its memory grows with the units, not the records.
#pragma once

#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

// Adds the report's rows; false with `error` set when a run went wrong.
bool AddReportFigures(FigurePage& page, const Programs& programs, std::string& error);

}  // namespace tolv::bench
