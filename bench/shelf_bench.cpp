#include "bench/shelf_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "app/cli/cli.h"
#include "app/cli/shelf_command.h"
#include "bench/child_process.h"
#include "bench/program_figures.h"

namespace tolv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A kind-2 device whose feature reports take a millisecond each, as a
// control transfer on a full-speed bus does: without it the simulated device
// answers at once and would hide what sixteen devices driven from one thread
// would cost.
constexpr const char* kDevice = "pid=0x1001,class=none,rel=0x0203,xfer=1";
// The notes on the rows say "3 runs" in plain text, so a change here has to be carried there.
constexpr int kRepeats = 3;
constexpr double kTickPeriodMs = 10.0;

struct ShelfRun {
    bool ok = false;
    double wallMs = 0;
    std::vector<double> intervalsMs;  // between one device's consecutive download ticks
};

ShelfRun RunShelf(std::size_t devices) {
    std::string scenario;
    for (std::size_t i = 0; i < devices; ++i) scenario += (i == 0 ? "" : ";") + std::string(kDevice);
    // Each device's thread writes only its own list.
    std::vector<std::vector<Clock::time_point>> ticks(devices);
    for (auto& t : ticks) t.reserve(512);
    cli::ShelfOptions options;
    options.update.mode = cli::OutputMode::Quiet;
    options.onDownloadTick = [&ticks](std::size_t device) { ticks[device].push_back(Clock::now()); };
    std::ostringstream out, err;
    const auto start = Clock::now();
    const int code = cli::RunUpdateAll(&scenario, options, out, err);
    ShelfRun run;
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.ok = code == tolv::kExitOk;
    for (const auto& t : ticks) {
        for (std::size_t i = 1; i < t.size(); ++i) {
            run.intervalsMs.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
        }
    }
    return run;
}

}  // namespace

bool AddShelfFigures(FigurePage& page, const std::string& floorProgram, std::string& error) {
    std::vector<double> wall[3];
    std::vector<double> intervals16;
    std::vector<double> bareP99s;
    const std::size_t sizes[3] = {1, 4, 16};
    // The repeats are the outer loop: a slow spell of the machine then falls on all sizes rather
    // than on all three runs of one.
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        for (int s = 0; s < 3; ++s) {
            ShelfRun run = RunShelf(sizes[s]);
            if (!run.ok) {
                error = "update --all of " + std::to_string(sizes[s]) + " simulated devices did not update them all";
                return false;
            }
            wall[s].push_back(run.wallMs);
            if (sizes[s] != 16) continue;
            intervals16.insert(intervals16.end(), run.intervalsMs.begin(), run.intervalsMs.end());
            // What this machine allows sixteen 10 ms timers just then, each
            // asleep for two 1 ms feature reports a tick as the devices are.
            const std::string ticks = std::to_string(run.intervalsMs.size() / sizes[s] + 1);
            // The tick count is the one each device had: 16 devices with 200 ticks each leave 3184
            // intervals, and 3184 / 16 + 1 is 200 again.
            const TickFloor bare = ReadTickFloor(RunChild(
                {.argv = {floorProgram, "ticks", ticks, std::to_string(sizes[s]), "2"}, .captureStdout = true}));
            if (!bare.ok) {
                error = floorProgram + " ticks gave no figures";
                return false;
            }
            bareP99s.push_back(bare.p99);
        }
    }
    if (intervals16.empty()) {
        error = "no download ticks were seen";
        return false;
    }
    const double one = Median(wall[0]);
    const std::string section = "A shelf of devices: update --all";
    Figure single;
    single.figure = "`update --all`, 1 simulated kind-2 device (1 ms per feature report), wall time";
    single.goal = "none set";
    single.measured = Fixed(one / 1000.0, 2) + " s";
    single.note = "median of 3 runs; the reference of the rows below";
    page.Add(section, single);
    for (int s = 1; s < 3; ++s) {
        const double ratio = Median(wall[s]) / one;
        Figure row;
        row.figure = "`update --all`, " + std::to_string(sizes[s]) + " such devices, wall time against 1";
        row.goal = sizes[s] == 16 ? "≤ 1.05 × one device" : "none set";
        row.measured = Fixed(Median(wall[s]) / 1000.0, 2) + " s";
        row.reference = Fixed(one / 1000.0, 2) + " s, one device";
        row.ratio = ratio;
        // Left unset for four devices, which have no goal to meet. For sixteen, 4.10 s against
        // 4.00 s is a ratio of 1.025 and meets it.
        if (sizes[s] == 16) row.met = ratio <= 1.05;
        row.note = "median of 3 runs; every device on its own thread and 10 ms cadence";
        page.Add(section, row);
    }
    const double p99 = Percentile(intervals16, 99);
    Figure ticks;
    ticks.figure = "Download tick interval p99, 16 devices (" + std::to_string(intervals16.size()) + " intervals)";
    ticks.goal = "p99 ≤ 11 ms";
    ticks.measured = Fixed(p99, 2) + " ms";
    // The reference is the median of three p99s, while the devices' own p99 comes from all
    // intervals pooled. The ratio only informs: a p99 of 10.5 ms is judged against the fixed 11
    // ms, whatever the bare tickers reached.
    const double bareP99 = Median(bareP99s);
    ticks.reference = Fixed(bareP99, 2) + " ms (16 bare 10 ms tickers, 2 × 1 ms asleep a tick)";
    ticks.ratio = p99 / bareP99;
    ticks.met = p99 <= 11.0;
    ticks.note =
        "the devices' ticks pooled over 3 runs; the reference is the median p99 of 16 threads of a bare "
        "program run just after each run, waking on a 10 ms grid and sleeping as long as the two feature "
        "reports of a block take; ratio of the p99s";
    page.Add(section, ticks);
    return true;
}

}  // namespace tolv::bench
