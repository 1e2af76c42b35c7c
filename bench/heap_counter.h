// Counts the heap this benchmark program uses (operator new and delete are
// replaced in heap_counter.cpp), so a figure can say what a download costs
// in memory rather than guess it.
#pragma once

#include <cstddef>

namespace tolv::bench {

struct HeapFigures {
    std::size_t peakAboveStart = 0;  // the most that was live at once, beyond what was live at Start
    std::size_t allocations = 0;
};

void StartHeapWatch();
// The heap live in this program now, in bytes.
std::size_t HeapLiveNow();
HeapFigures StopHeapWatch();

}  // namespace tolv::bench
