// The production station: how soon a device plugged in is spoken to, whether
// sixteen ports keep each update to its single-device time, what it costs to
// wait, and whether ten thousand insertions leave anything behind.
#pragma once

#include <string>

#include "bench/figure_page.h"
#include "bench/program_figures.h"

namespace tolv::bench {

// Adds the station's rows; false with `error` set when a run went wrong.
bool AddStationFigures(FigurePage& page, const Programs& programs, int idleSeconds, std::string& error);

}  // namespace tolv::bench
