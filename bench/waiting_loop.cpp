/*
 * Measures the CPU time a thread spends searching for an absent device, against a floor thread
 * that only lists the class directory and reads the links. Both run the same paced loop from one
 * start time over one fake sysfs tree, each timing itself. The row is added after both have
 * joined, and only if neither saw something unexpected.
 */
#include "bench/waiting_loop.h"

#include <time.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "bench/fake_sysfs.h"
#include "device/chid.h"
#include "device/diagnostics.h"
#include "device/linux/hidraw_platform.h"
#include "bench/download_run.h"

namespace tolv::bench {

namespace {

constexpr int kForeign = 16;
// Must stay below one second, since Paced carries at most one second per turn.
constexpr long kPeriodNs = 100'000'000;

// Counts the calling thread alone, so Paced has to run on the thread being measured.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `turn` every 100 ms from `start`, `turns` times; the CPU time of this
// thread over them, sleeps included (they cost their wake-ups).
template <typename Turn>
double Paced(timespec start, int turns, Turn turn) {
    const double cpu0 = ThreadCpuMs();
    timespec due = start;
    for (int i = 0; i < turns; ++i) {
        turn();
        // Each deadline follows from the last one, not from the present time, so a slow turn does
        // not shift the grid; the sleep returns at once for a deadline already past.
        due.tv_nsec += kPeriodNs;
        // The sleep rejects a tv_nsec of 1e9 or more: 950,000,000 + 100,000,000 becomes 50,000,000
        // in the next second.
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    return ThreadCpuMs() - cpu0;
}

}  // namespace

bool AddWaitingLoopFigures(FigurePage& page, int seconds) {
    const FakeSysfs tree(kForeign, kVendor, false);
    if (!tree.Ok()) {
        std::cerr << "tolv_bench: cannot make the fake sysfs tree for the waiting loop\n";
        return false;
    }
    const int turns = seconds * 10;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    double searchMs = 0, floorMs = 0;
    // The joins order the threads' writes before the reads below, so the plain doubles need no
    // lock.
    std::atomic<bool> found{false}, linksMissing{false};
    // Both start together and keep the same grid, so the machine's load
    // falls on both alike.
    std::thread searching([&] {
        // One platform and one record for the whole wait, as the window has.
        hidraw::HidrawPlatform platform(tree.ClassRoot(), tree.DevRoot());
        NullSink sink;
        CHID hid(platform, sink, kVendor);
        searchMs = Paced(start, turns, [&] {
            if (hid.FindDevice()) found = true;
        });
    });
    std::thread floor([&] {
        floorMs = Paced(start, turns, [&] {
            if (ListNodeLinks(tree.ClassRoot()) != kForeign) linksMissing = true;
        });
    });
    searching.join();
    floor.join();
    // A found device or a wrong link count means the threads did other work than the row
    // describes, so the times are dropped.
    if (found || linksMissing) {
        std::cerr << "tolv_bench: the waiting loop's tree is not what it should be\n";
        return false;
    }
    const std::string load = LoadNow();
    page.Add("Waiting for a device (no device present)",
             {"Linux backend, fake sysfs: waiting " + std::to_string(seconds) + " s (a search every 100 ms) with " +
                  std::to_string(kForeign) + " foreign interfaces present",
              "≤ 1.2 × floor", Fixed(searchMs, 1) + " ms",
              Fixed(floorMs, 1) + " ms (a thread beside it listing the class directory and reading each node's "
                                  "link every 100 ms, on the same tree)",
              searchMs / floorMs, searchMs / floorMs <= 1.2,
              "CPU time of the waiting thread, " + std::to_string(turns) +
                  " searches with one platform and one record as the window has them (the first one examines "
                  "every node), wake-ups included; the floor's thread on the same 100 ms grid",
              load});
    return true;
}

}  // namespace tolv::bench
