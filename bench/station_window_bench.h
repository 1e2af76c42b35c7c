// The station's window against the command line's station and against a
// bare Qt program: what drawing a tile per port costs.
#pragma once

#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

bool AddStationWindowFigures(FigurePage& page, const Programs& programs, int seconds, std::string& error);

}  // namespace tolv::bench
