// Stations sending to the central database as a line runs them: sixteen
// `tolv-update station --central` processes with devices coming all the
// time, each record's arrival in the database after it was written locally,
// and the stations' CPU time with sending against without.
#pragma once

#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

// Adds the rows to "The central database"; false with `error` set when a
// run went wrong.
bool AddForwardingFigures(FigurePage& page, const Programs& programs, std::string& error);

}  // namespace tolv::bench
