// `update --all` of a shelf of simulated devices in real time: whether the
// devices keep to their own cadence when there are many of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolv::bench {

// One figure in the columns of the benchmarks page.
struct FigureRow {
    std::string figure;
    std::string goal;       // empty: none set
    std::string measured;   // with its unit
    std::string reference;  // the floor it is measured against, with its unit; empty: none
    std::optional<double> ratio;  // measured / reference
    std::optional<bool> met;      // unset when there is no goal
};

// Runs update --all of 1, 4 and 16 devices (three times each) and returns
// the figures; false with `error` set when a run did not update every device.
bool MeasureShelf(std::vector<FigureRow>& rows, std::string& error);

}  // namespace tolv::bench
