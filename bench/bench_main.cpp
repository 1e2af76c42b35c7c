// Runs the benchmarks, then works out the figures that are not timings of
// our code (what the protocol needs on a device, the memory of a download,
// the start-up of the command line) and, with --markdown PATH, writes all of
// them as the table in docs/benchmarks.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/download_run.h"
#include "bench/heap_counter.h"
#include "bench/shelf_bench.h"

extern char** environ;

namespace tolv::bench {
namespace {

struct Timing {
    double cpu = 0;  // per iteration, in unit
    std::string unit;
    std::map<std::string, double> counters;
};

// The console as usual, and every result kept for the table.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            Timing t;
            t.cpu = run.GetAdjustedCPUTime();
            t.unit = benchmark::GetTimeUnitString(run.time_unit);
            for (const auto& [name, counter] : run.counters) t.counters[name] = counter.value;
            timings[run.benchmark_name()] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Timing> timings;
    bool failed = false;
};

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double ToMicroseconds(const Timing& t) {
    if (t.unit == "ns") return t.cpu / 1000.0;
    if (t.unit == "ms") return t.cpu * 1000.0;
    if (t.unit == "s") return t.cpu * 1e6;
    return t.cpu;
}

// Wall time of one run of the command line, start to exit, in ms; -1 when
// it could not be started.
double RunCliOnce(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TOLV_CLI_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, TOLV_CLI_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double MedianCliMs(const std::vector<std::string>& args) {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const double t = RunCliOnce(args);
        if (t < 0) return -1;
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Row {
    std::string figure;
    std::string value;
    std::string note;
};

void Table(std::ostream& out, const std::string& title, const std::vector<Row>& rows) {
    out << "## " << title << "\n\n| Figure | Value | Notes |\n|---|---:|---|\n";
    for (const Row& r : rows) out << "| " << r.figure << " | " << r.value << " | " << r.note << " |\n";
    out << "\n";
}

}  // namespace
}  // namespace tolv::bench

int main(int argc, char** argv) {
    using namespace tolv::bench;
    std::string markdownPath;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc) {
            markdownPath = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed) {
        std::cerr << "tolv_bench: a benchmark failed\n";
        return 1;
    }
    if (markdownPath.empty()) return 0;

    auto& t = reporter.timings;
    auto need = [&](const std::string& name) -> const Timing& {
        static const Timing none;
        const auto it = t.find(name);
        if (it == t.end()) {
            std::cerr << "tolv_bench: no result for " << name << " (run all benchmarks to write the table)\n";
            std::exit(1);
        }
        return it->second;
    };

    std::vector<Row> cpu;
    for (const auto& [name, label] : std::vector<std::pair<std::string, std::string>>{
             {"BM_WholeDownloadKind3", "Whole kind-3 download"},
             {"BM_WholeDownloadKind2", "Whole kind-2 download"},
             {"BM_WholeDownloadKind3Block8", "Whole kind-3 download, device asking for 8-byte blocks"}}) {
        const Timing& d = need(name);
        const double blocks = d.counters.count("blocks") ? d.counters.at("blocks") : 0;
        cpu.push_back({label + " (" + Fixed(blocks, 0) + " blocks)", Fixed(ToMicroseconds(d) / 1000.0, 2) + " ms",
                       Fixed(blocks > 0 ? ToMicroseconds(d) / blocks : 0, 2) +
                           " µs of our CPU per block; virtual time, the simulated device's work included"});
    }
    for (const char* n : {"8", "64", "512"}) {
        const Timing& s = need(std::string("BM_SearchAmongForeignInterfaces/") + n);
        cpu.push_back({std::string("One search past ") + n + " foreign interfaces to the device",
                       Fixed(ToMicroseconds(s), 1) + " µs",
                       "what every 100 ms poll costs while waiting; foreign devices are ruled out from the listing"});
    }
    const Timing& p = need("BM_ParseReportDescriptor");
    cpu.push_back({"Parse a report descriptor (65 bytes, two collections)", Fixed(ToMicroseconds(p) * 1000.0, 0) + " ns",
                   "once per hidraw node and search on Linux"});

    std::vector<Row> protocol;
    for (const auto& [scenario, label] : std::vector<std::pair<std::string, std::string>>{
             {"rel=0x0137", "Kind 3 (class 3)"},
             {"pid=0x1001,class=none,rel=0x0203", "Kind 2 (product 0x1001)"},
             {"pid=0x1023,class=none,rel=0x0203", "Kind 18 (the other products)"}}) {
        const DownloadRun run = RunDownload(scenario);
        if (!run.ok) {
            std::cerr << "tolv_bench: the download of " << scenario << " failed\n";
            return 1;
        }
        protocol.push_back({label + ": " + std::to_string(run.blocks) + " blocks",
                            Fixed(static_cast<double>(run.downloadMs) / 1000.0, 2) + " s",
                            "Update FW to the finish command: one block per 10 ms tick plus the protocol's pauses; "
                            "the device's own restart comes on top"});
    }

    StartHeapWatch();
    const DownloadRun watched = RunDownload("rel=0x0137");
    const HeapFigures heap = StopHeapWatch();
    std::vector<Row> memory = {
        {"Image copy held during a kind-3 download", std::to_string(watched.imageCopyBytes) + " bytes",
         "released when the download ends"},
        {"Peak heap of a whole kind-3 download", std::to_string(heap.peakAboveStart) + " bytes",
         "window, search, monitor thread and simulated device together, beyond what was live before"},
        {"Heap allocations of a whole kind-3 download", std::to_string(heap.allocations), ""},
    };

    std::vector<Row> cli;
    const double version = MedianCliMs({"--version"});
    const double list = MedianCliMs({"list", "--simulate", "rel=0x0137;vid=0x1234;usage=1"});
    if (version < 0 || list < 0) {
        std::cerr << "tolv_bench: cannot start " << TOLV_CLI_PATH << "\n";
        return 1;
    }
    cli.push_back({"`tolv-update --version`, start to exit", Fixed(version, 2) + " ms", "median of 21 runs"});
    cli.push_back({"`tolv-update list` of three simulated interfaces, start to exit", Fixed(list, 2) + " ms",
                   "median of 21 runs"});

    std::vector<FigureRow> shelfFigures;
    std::string shelfError;
    if (!MeasureShelf(shelfFigures, shelfError)) {
        std::cerr << "tolv_bench: " << shelfError << "\n";
        return 1;
    }
    std::vector<Row> shelf;
    for (const FigureRow& f : shelfFigures) {
        shelf.push_back({f.figure, f.measured,
                         (f.goal.empty() ? "" : "goal " + f.goal + (f.met.value_or(false) ? " (met); " : " (missed); ")) +
                             (f.ratio ? "ratio " + Fixed(*f.ratio, 3) + " against " + f.reference : "")});
    }

    // Timings on a shared machine move with its load; say what it was.
    std::string load = "unknown";
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) loadavg >> load;

    std::ofstream out(markdownPath);
    const benchmark::CPUInfo& info = benchmark::CPUInfo::Get();
    out << "# Benchmarks\n\n"
        << "Written by `make bench` (the `linux-bench` preset, a Release build); do not edit by hand. "
        << "Measured on " << info.num_cpus << " CPUs at " << Fixed(info.cycles_per_second / 1e6, 0)
        << " MHz, load average " << load
        << "; timings vary with the machine and its load, the protocol's figures do not. CPU times are "
        << "those of the measuring thread.\n\n";
    Table(out, "Our own work", cpu);
    Table(out, "What an update takes on the device", protocol);
    Table(out, "Memory", memory);
    Table(out, "The command line", cli);
    Table(out, "A shelf of devices", shelf);
    if (!out) {
        std::cerr << "tolv_bench: cannot write " << markdownPath << "\n";
        return 1;
    }
    std::cout << "Wrote " << markdownPath << "\n";
    return 0;
}
