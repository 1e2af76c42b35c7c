// What waiting for a device costs the Linux backend on a machine full of
// other HID devices: a search every 100 ms, as the window and `status
// --wait` make them, against a floor doing the least any search must.
#pragma once

#include "bench/figure_page.h"

namespace tolv::bench {

// Waits `seconds` on a fake sysfs of 16 foreign interfaces and no device,
// beside a thread that does the floor's work on the same tree at the same
// pace, and adds the row; false (said on stderr) when it could not run.
bool AddWaitingLoopFigures(FigurePage& page, int seconds);

}  // namespace tolv::bench
