// Runs the benchmarks of our own code, then measures the whole programs the
// way a person would (an update against the protocol's floor, waiting for a
// device against a bare program, start-up, memory, size) and, with
// --markdown PATH, writes every figure as a row of docs/benchmarks.md.
//
//   tolv_bench [--markdown PATH] [--windows LABEL=BINDIR]... [--idle-seconds N] [--search-only]
//              [--station-only] [--ledger-only] [--report-only] [benchmark options]
//
// --search-only writes only the search's rows (run it with
// --benchmark_filter='Search|Waiting'): a quick look at one change.
// --ledger-only, the ledger's rows alone (with --benchmark_filter=none);
// --report-only, the line's report's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/download_run.h"
#include "bench/figure_page.h"
#include "bench/heap_counter.h"
#include "bench/central_bench.h"
#include "bench/forwarding_bench.h"
#include "bench/ledger_bench.h"
#include "bench/program_figures.h"
#include "bench/report_bench.h"
#include "bench/search_sizes.h"
#include "bench/shelf_bench.h"
#include "bench/station_bench.h"
#include "bench/station_window_bench.h"
#include "bench/waiting_loop.h"

namespace tolv::bench {
namespace {

// One benchmark's result as the table needs it. Times are held in µs whatever unit the benchmark
// reports in, so that two results can be divided by each other without a look at their units.
struct Timing {
    double cpuUs = 0;  // per iteration
    std::map<std::string, double> counters;
    std::string load;  // when it was measured
};

// The console as usual, and every result kept for the table.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    // The library calls this for each batch of results. The rows need only what lands in timings,
    // and the base class still gets the whole batch, failed runs included, to print it.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                // One failed run marks the whole program as failed: main then returns 1 before any
                // page is made. The run itself leaves no entry in timings.
                failed = true;
                continue;
            }
            Timing t;
            // The adjusted time is per iteration in the run's own unit. Dividing by the multiplier
            // (units per second) gives seconds, and 1e6 turns them into µs: 2.5 ms is 2.5 / 1000 *
            // 1e6 = 2500 µs.
            t.cpuUs = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
            for (const auto& [name, counter] : run.counters) t.counters[name] = counter.value;
            // Sampled when the result is reported, so just after the run and not during it.
            t.load = LoadNow();
            // Known by name and arguments; repeated ones by their median.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto& name = run.run_name;
            // The key is, for example, BM_SearchHidraw/10; other parts of the run's name, such as
            // the repetitions, are left out, and the lookups below build the same form. Single
            // repetitions land on this key too, but the library reports the aggregates after them,
            // so the median overwrites them and stays.
            timings[name.function_name + (name.args.empty() ? "" : "/" + name.args)] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Timing> timings;
    bool failed = false;
};

// Returns a pointer into the map, good as long as the entry stays there. Null means that the
// benchmark did not run, for example because a filter left it out; the callers pass that on as
// false, and no page is written.
const Timing* Need(const std::map<std::string, Timing>& timings, const std::string& name) {
    const auto it = timings.find(name);
    if (it == timings.end()) {
        std::cerr << "tolv_bench: no result for " << name << " (run all benchmarks to write the table)\n";
        return nullptr;
    }
    return &it->second;
}

// One search past 1 to 1000 foreign interfaces, a line fitted through them.
// slopeGoalUs: what one more foreign interface may cost at most, if set.
bool AddSearchFigures(FigurePage& page, const std::map<std::string, Timing>& timings, const std::string& benchmark,
                      const std::string& where, std::optional<double> slopeGoalUs = std::nullopt) {
    const std::string section = "Search cost as the machine grows";
    std::vector<double> n, us;
    std::string load;
    for (const int size : kSearchSizes) {
        // The sizes must be those the benchmark was registered with, since the size is part of the
        // key. All rows carry the load noted at the last size.
        const Timing* t = Need(timings, benchmark + "/" + std::to_string(size));
        if (t == nullptr) return false;
        n.push_back(size);
        us.push_back(t->cpuUs);
        load = t->load;
    }
    // Least squares on the relative error, so that the few interfaces
    // count as much as the many: us = a + b·n.
    double sw = 0, sn = 0, su = 0, snn = 0, snu = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        // With the weight 1/us², a squared miss counts relative to the time itself: 1 µs off at 10
        // µs and 10 µs off at 100 µs both add 0.01. This needs times above zero.
        const double w = 1.0 / (us[i] * us[i]);
        sw += w;
        sn += w * n[i];
        su += w * us[i];
        snn += w * n[i] * n[i];
        snu += w * n[i] * us[i];
    }
    const double b = (sw * snu - sn * su) / (sw * snn - sn * sn);
    const double a = (su - b * sn) / sw;
    const std::string line = Fixed(a, 2) + " + " + Fixed(b, 3) + " µs × N";
    // These rows set no goal. Their ratio is measured over fitted time, so a size that leaves the
    // line shows as a value away from 1.
    for (std::size_t i = 0; i < n.size(); ++i) {
        const double fitted = a + b * n[i];
        page.Add(
            section,
            {where + ": one search past " + Fixed(n[i], 0) + (n[i] == 1 ? " foreign interface" : " foreign interfaces"),
             "none set", Fixed(us[i], 2) + " µs", Fixed(fitted, 2) + " µs (the fitted line)", us[i] / fitted,
             std::nullopt, "CPU time of one search that ends on the device, median of 3; line: " + line, load});
    }
    // Linear growth: the cost of one more interface is the same among many
    // as among few.
    const double few = (us[2] - us[1]) / (n[2] - n[1]);
    // The indexes 1 and 2 stand for the sizes 10 and 100 that the row's text names, so a change to
    // kSearchSizes has to be followed here. With 30 µs at 10 and 300 µs at 100 the early slope is
    // 3 µs; a fitted slope of 3.6 µs gives 1.2 and meets the goal. Only a slope that grows can
    // miss it, a flatter one passes.
    page.Add(section, {where + ": fitted slope per foreign interface", "linear (ratio ≤ 1.25)", Fixed(b, 3) + " µs",
                       Fixed(few, 3) + " µs (the slope between 10 and 100 alone)", b / few, b / few <= 1.25,
                       "least squares (relative error) over the four sizes: " + line, load});
    // Only the Linux backend's call passes a goal, 3 µs. The unrounded slope is compared, so a
    // value just above the goal can miss it and still print as 3.000.
    if (slopeGoalUs) {
        page.Add(section, {where + ": fitted cost per foreign interface", "≤ " + Fixed(*slopeGoalUs, 0) + " µs",
                           Fixed(b, 3) + " µs",
                           Fixed(*slopeGoalUs, 0) + " µs (the goal: a cost per interface has no "
                                                    "floor of its own; the next rows set the search against one)",
                           b / *slopeGoalUs, b <= *slopeGoalUs,
                           "the slope of the fitted line: " + line +
                               "; every search after the first on one platform, as a waiting window makes them",
                           load});
    }
    return true;
}

// The waiting search past 16 and 64 foreign interfaces against the least a
// search of the class directory must do on the same tree.
bool AddWaitingSearchFigures(FigurePage& page, const std::map<std::string, Timing>& timings) {
    const std::string section = "Search cost as the machine grows";
    for (const int size : kWaitingSizes) {
        // Both results are looked up before either is checked, so that a run lacking both names
        // both in its messages.
        const Timing* search = Need(timings, "BM_WaitingSearchHidraw/" + std::to_string(size));
        const Timing* floor = Need(timings, "BM_WaitingFloorHidraw/" + std::to_string(size));
        if (search == nullptr || floor == nullptr) return false;
        // Both benchmarks walk the same tree for a given size, so the ratio shows what the search
        // adds to the bare directory walk. 65 µs over a floor of 50 µs is 1.3 and still meets the
        // goal.
        const double ratio = search->cpuUs / floor->cpuUs;
        page.Add(section,
                 {"Linux backend, fake sysfs: one waiting search past " + std::to_string(size) + " foreign interfaces",
                  "≤ 1.3 × floor", Fixed(search->cpuUs, 2) + " µs",
                  Fixed(floor->cpuUs, 2) + " µs (list the class directory, read each node's link)", ratio, ratio <= 1.3,
                  "CPU time of one search that finds nothing, on a platform that has seen the nodes "
                  "before (as the window's searches every 100 ms), median of 3",
                  search->load});
    }
    return true;
}

// Turns timings already collected into rows without a floor or a goal, so nothing here can count
// as missed; it fails only when a benchmark did not run.
bool AddOwnWorkFigures(FigurePage& page, const std::map<std::string, Timing>& timings) {
    const std::string section = "Our own work (CPU, virtual time)";
    // The first of each pair must match the registered benchmark's name exactly, as it is the key
    // into timings.
    for (const auto& [name, label] : std::vector<std::pair<std::string, std::string>>{
             {"BM_WholeDownloadKind3", "Whole kind-3 download"},
             {"BM_WholeDownloadKind2", "Whole kind-2 download"},
             {"BM_WholeDownloadKind3Block8", "Whole kind-3 download, device asking for 8-byte blocks"}}) {
        const Timing* d = Need(timings, name);
        if (d == nullptr) return false;
        // The map is const, so operator[] is not available, and at() would throw on a missing
        // counter. Zero blocks then also guards the division below. 4200 µs for 210 blocks is
        // shown as 4.20 ms and 20.00 µs per block.
        const double blocks = d->counters.count("blocks") ? d->counters.at("blocks") : 0;
        page.Add(section, {label + " (" + Fixed(blocks, 0) + " blocks)", "none set",
                           Fixed(d->cpuUs / 1000.0, 2) + " ms", "", std::nullopt, std::nullopt,
                           Fixed(blocks > 0 ? d->cpuUs / blocks : 0, 2) +
                               " µs of our CPU per block; virtual time, so the ticks and pauses cost nothing; the "
                               "simulated device's work included",
                           d->load});
    }
    const Timing* p = Need(timings, "BM_ParseReportDescriptor");
    if (p == nullptr) return false;
    // Timings are in µs, so 0.35 µs becomes 350 ns here.
    page.Add(section,
             {"Parse a report descriptor (65 bytes, two collections)", "none set", Fixed(p->cpuUs * 1000.0, 0) + " ns",
              "", std::nullopt, std::nullopt, "once per hidraw node and search on Linux", p->load});
    return true;
}

// Runs one download of its own between the start and the stop of the heap watch. Only the download
// may stand between the two calls, or its figures would take in other allocations.
bool AddHeapFigures(FigurePage& page) {
    StartHeapWatch();
    const DownloadRun watched = RunDownload("rel=0x0137");
    // Stopped before the result is checked, so that the watch also ends when the download failed.
    const HeapFigures heap = StopHeapWatch();
    if (!watched.ok) {
        std::cerr << "tolv_bench: the kind-3 download in virtual time failed\n";
        return false;
    }
    page.Add("Memory",
             {"Image copy held during a kind-3 download", "none set", std::to_string(watched.imageCopyBytes) + " bytes",
              "", std::nullopt, std::nullopt, "released when the download ends"});
    page.Add("Memory", {"Peak heap of a whole kind-3 download", "none set",
                        std::to_string(heap.peakAboveStart) + " bytes", "", std::nullopt, std::nullopt,
                        "window, search, monitor thread and simulated device together, beyond what was live "
                        "before; " +
                            std::to_string(heap.allocations) + " allocations"});
    return true;
}

}  // namespace
}  // namespace tolv::bench

// Reads the options, runs the benchmarks, then measures the whole programs if a page is wanted.
// Returns 64 for a bad command line, 1 when a measurement or the writing failed, and 0 otherwise,
// even when a goal was missed.
int main(int argc, char** argv) {
    using namespace tolv::bench;
    std::string markdownPath;
    int idleSeconds = 60;
    bool searchOnly = false;
    bool stationOnly = false;
    bool ledgerOnly = false;
    bool reportOnly = false;
    bool centralOnly = false;
    // Filled by position, so the order must follow the members of Programs.
    Programs programs{TOLV_CLI_PATH,      TOLV_WINDOW_PATH,  TOLV_FLOOR_PATH,        TOLV_MEASURED_PATH,
                      TOLV_QT_FLOOR_PATH, TOLV_STATION_PATH, TOLV_STATION_DEMO_PATH, {}};
    std::vector<char*> args;
    // Starts at 0 on purpose: the program's name falls through to args, where the library expects
    // it first.
    for (int i = 0; i < argc; ++i) {
        // One of our options given last without its value is not taken here. It goes to args, and
        // the library then refuses it as unrecognized.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--markdown") == 0 && hasValue) {
            markdownPath = argv[++i];
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0 && hasValue) {
            idleSeconds = std::atoi(argv[++i]);
            // atoi gives 0 for text that is no number, so the lower bound refuses that as well.
            if (idleSeconds < 1 || idleSeconds > 3600) {
                std::cerr << "tolv_bench: --idle-seconds takes 1 to 3600\n";
                return 64;
            }
        } else if (std::strcmp(argv[i], "--search-only") == 0) {
            searchOnly = true;
        } else if (std::strcmp(argv[i], "--station-only") == 0) {
            stationOnly = true;
        } else if (std::strcmp(argv[i], "--ledger-only") == 0) {
            ledgerOnly = true;
        } else if (std::strcmp(argv[i], "--report-only") == 0) {
            reportOnly = true;
        } else if (std::strcmp(argv[i], "--central-only") == 0) {
            centralOnly = true;
        } else if (std::strcmp(argv[i], "--windows") == 0 && hasValue) {
            const std::string value = argv[++i];
            const auto eq = value.find('=');
            // Refuses a value with no '=', with an empty label or with an empty directory. The
            // split is at the first '=', so a directory may hold more of them: A=/x=y is the label
            // A and the directory /x=y.
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                std::cerr << "tolv_bench: --windows takes LABEL=BINDIR, got '" << value << "'\n";
                return 64;
            }
            programs.windows.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    // Takes the library's own options out of args in place and lowers count to match. From here on
    // count, not args.size(), says how many are left.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 64;
    CollectingReporter reporter;
    // Must come before any figure that reads reporter.timings, as this is what fills it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed) {
        std::cerr << "tolv_bench: a benchmark failed\n";
        return 1;
    }
    // Without --markdown the run ends here, and the options that pick one part of the table have
    // no effect.
    if (markdownPath.empty()) return 0;

    FigurePage page;
    // Both steps share one error text, and a failure of either reaches the single message at the
    // end. The window is measured only after the station's own figures succeeded.
    const auto station = [&] {
        std::cout << "The station: arrivals, 16 ports, " << idleSeconds << " s idle, 10,000 insertions...\n";
        std::string error;
        if (AddStationFigures(page, programs, idleSeconds, error)) {
            std::cout << "The station's window: 16 devices downloading, then idle, " << idleSeconds << " s each...\n";
            if (AddStationWindowFigures(page, programs, idleSeconds, error)) return true;
        }
        std::cerr << "tolv_bench: " << error << "\n";
        return false;
    };
    const auto ledger = [&] {
        std::cout << "The ledger: a station started on 500,000 records, verify and csv on them...\n";
        std::string error;
        if (AddLedgerFigures(page, programs, error)) return true;
        std::cerr << "tolv_bench: " << error << "\n";
        return false;
    };
    const auto report = [&] {
        std::cout << "The line's report: 500,000 records...\n";
        std::string error;
        if (AddReportFigures(page, programs, error)) return true;
        std::cerr << "tolv_bench: " << error << "\n";
        return false;
    };
    // As with the station, the second step runs only if the first succeeded, and either one's
    // error is printed below.
    const auto central = [&] {
        std::cout << "The central database: a ledger of 50,000 records pushed to a local server...\n";
        std::string error;
        if (AddCentralFigures(page, programs, error)) {
            std::cout << "The central database: sixteen stations sending, and without sending...\n";
            if (AddForwardingFigures(page, programs, error)) return true;
        }
        std::cerr << "tolv_bench: " << error << "\n";
        return false;
    };
    bool ok = false;
    // Only one part is run. If several of these options are given, the first in this chain wins:
    // report, central, ledger, station, search.
    if (reportOnly) {
        ok = report();
    } else if (centralOnly) {
        ok = central();
    } else if (ledgerOnly) {
        ok = ledger();
    } else if (stationOnly) {
        ok = station();
    } else if (searchOnly) {
        std::cout << "Waiting for a device on a fake sysfs, " << idleSeconds << " s...\n";
        // The one single-part mode that reads the benchmarks' results, which is why its benchmarks
        // must not be filtered out.
        ok = AddWaitingLoopFigures(page, idleSeconds) &&
             AddSearchFigures(page, reporter.timings, "BM_SearchHidraw", "Linux backend, fake sysfs", 3.0) &&
             AddWaitingSearchFigures(page, reporter.timings);
    } else {
        // The real-time figures first, with nothing else of ours running.
        std::cout << "Whole programs: the updates, then " << idleSeconds << " s of waiting for a device...\n";
        // The && chain fixes the order and runs one step at a time, so no measurement overlaps
        // another; the first that fails skips the rest.
        ok = AddUpdateFigures(page, programs) && AddHeapFigures(page) && AddIdleFigures(page, programs, idleSeconds) &&
             AddWaitingLoopFigures(page, idleSeconds) && AddStartupFigures(page, programs) &&
             AddSearchFigures(page, reporter.timings, "BM_SearchSimulated", "Simulated platform") &&
             AddSearchFigures(page, reporter.timings, "BM_SearchHidraw", "Linux backend, fake sysfs", 3.0) &&
             AddWaitingSearchFigures(page, reporter.timings) && AddSizeFigures(page, programs) &&
             AddOwnWorkFigures(page, reporter.timings);
        if (ok) {
            std::cout << "A shelf of devices: update --all of 1, 4 and 16...\n";
            if (std::string shelfError; !AddShelfFigures(page, programs.floor, shelfError)) {
                std::cerr << "tolv_bench: " << shelfError << "\n";
                ok = false;
            }
        }
        // After an earlier failure none of these long parts is started.
        ok = ok && station() && ledger() && central() && report();
    }
    // One failed part gives up the whole page: Write is not reached, so rows already added are
    // dropped.
    if (!ok) return 1;
    // The second argument is true when the page holds the rows of one part only.
    if (!page.Write(markdownPath, stationOnly || searchOnly || ledgerOnly || centralOnly || reportOnly)) {
        std::cerr << "tolv_bench: cannot write " << markdownPath << "\n";
        return 1;
    }
    std::cout << "Wrote " << markdownPath << "\n";
    for (const std::string& missed : page.Missed()) std::cout << "goal missed: " << missed << "\n";
    return 0;
}
