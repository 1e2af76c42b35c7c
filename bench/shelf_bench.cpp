#include "bench/shelf_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "app/cli/cli.h"
#include "app/cli/shelf_command.h"

namespace tolv::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A kind-2 device whose feature reports take a millisecond each, as a
// control transfer on a full-speed bus does: without it the simulated device
// answers at once and would hide what sixteen devices driven from one thread
// would cost.
constexpr const char* kDevice = "pid=0x1001,class=none,rel=0x0203,xfer=1";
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
    options.mode = cli::OutputMode::Quiet;
    options.onDownloadTick = [&ticks](std::size_t device) { ticks[device].push_back(Clock::now()); };
    std::ostringstream out, err;
    const auto start = Clock::now();
    const int code = cli::RunUpdateAll(&scenario, options, out, err);
    ShelfRun run;
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.ok = code == cli::kExitOk;
    for (const auto& t : ticks) {
        for (std::size_t i = 1; i < t.size(); ++i) {
            run.intervalsMs.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
        }
    }
    return run;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

bool MeasureShelf(std::vector<FigureRow>& rows, std::string& error) {
    std::vector<double> wall[3];
    std::vector<double> intervals16;
    const std::size_t sizes[3] = {1, 4, 16};
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        for (int s = 0; s < 3; ++s) {
            ShelfRun run = RunShelf(sizes[s]);
            if (!run.ok) {
                error = "update --all of " + std::to_string(sizes[s]) + " simulated devices did not update them all";
                return false;
            }
            wall[s].push_back(run.wallMs);
            if (sizes[s] == 16) intervals16.insert(intervals16.end(), run.intervalsMs.begin(), run.intervalsMs.end());
        }
    }
    if (intervals16.empty()) {
        error = "no download ticks were seen";
        return false;
    }
    const double one = Median(wall[0]);
    rows.push_back({"`update --all`, 1 simulated kind-2 device (1 ms per feature report), wall time", "",
                    Fixed(one / 1000.0, 2) + " s", "", std::nullopt, std::nullopt});
    for (int s = 1; s < 3; ++s) {
        const double ratio = Median(wall[s]) / one;
        FigureRow row{"`update --all`, " + std::to_string(sizes[s]) + " such devices, wall time against 1", "",
                      Fixed(Median(wall[s]) / 1000.0, 2) + " s", Fixed(one / 1000.0, 2) + " s (1 device)", ratio,
                      std::nullopt};
        if (sizes[s] == 16) {
            row.goal = "≤ 1.05";
            row.met = ratio <= 1.05;
        }
        rows.push_back(row);
    }
    const double p99 = Percentile(intervals16, 0.99);
    rows.push_back({"Download tick interval p99, 16 devices (" + std::to_string(intervals16.size()) + " intervals)",
                    "≤ 11 ms", Fixed(p99, 2) + " ms", Fixed(kTickPeriodMs, 0) + " ms (the timer's period)",
                    p99 / kTickPeriodMs, p99 <= 11.0});
    return true;
}

}  // namespace tolv::bench
