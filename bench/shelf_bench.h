// `update --all` of a shelf of simulated devices in real time: whether the
// devices keep to their own cadence when there are many of them.
#pragma once

#include <string>

#include "bench/figure_page.h"

namespace tolv::bench {

// Runs update --all of 1, 4 and 16 devices (three times each) and adds the
// figures to `page`; false with `error` set when a run did not update every
// device. `floorProgram` (tolv_floor) gives the ticks' reference: as many
// bare tickers as devices, run just after each shelf of 16.
bool AddShelfFigures(FigurePage& page, const std::string& floorProgram, std::string& error);

}  // namespace tolv::bench
