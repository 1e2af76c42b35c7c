// How many foreign interfaces the search benchmarks put ahead of the device;
// the table reads the results back by these sizes.
#pragma once

#include <benchmark/benchmark.h>

#include <array>

namespace tolv::bench {

inline constexpr std::array<int, 4> kSearchSizes = {1, 10, 100, 1000};

// Three times each, read by the median: a busy machine disturbs a run now
// and then.
inline void SearchSizes(benchmark::internal::Benchmark* b) {
    for (const int n : kSearchSizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly();
}

// The waiting search against its floor: sixteen and sixty-four foreign
// interfaces, a well-equipped desk and a test bench full of gear.
inline constexpr std::array<int, 2> kWaitingSizes = {16, 64};

inline void WaitingSizes(benchmark::internal::Benchmark* b) {
    for (const int n : kWaitingSizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly();
}

}  // namespace tolv::bench
