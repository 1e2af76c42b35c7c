// The figures a person feels, measured on whole programs: how long an update
// takes against what the protocol needs, what waiting for a device costs,
// how fast the command line starts, how much memory an update takes and what
// the programs weigh.
#pragma once

#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/figure_page.h"

namespace tolv::bench {

struct WindowsBuild {
    std::string label;   // x64, x86
    std::string binDir;  // where tolv-update.exe and Tolv_update.exe are
};

struct Programs {
    std::string cli;          // tolv-update
    std::string window;       // Tolv_update
    std::string floor;        // tolv_floor
    std::string measured;     // tolv_measured
    std::string qtFloor;      // tolv_qt_floor
    std::string station;      // Tolv_station
    std::string stationDemo;  // Tolv_station_demo
    std::vector<WindowsBuild> windows;
};

// "p50 p99 longest" from `tolv_floor ticks`.
struct TickFloor {
    bool ok = false;
    double p50 = 0, p99 = 0, longest = 0;
};
TickFloor ReadTickFloor(const ChildResult& r);

// Each adds its rows; false (having said why on stderr) when a figure could
// not be measured at all.
bool AddUpdateFigures(FigurePage& page, const Programs& programs);
bool AddIdleFigures(FigurePage& page, const Programs& programs, int seconds);
bool AddStartupFigures(FigurePage& page, const Programs& programs);
bool AddSizeFigures(FigurePage& page, const Programs& programs);

}  // namespace tolv::bench
