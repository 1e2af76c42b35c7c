#include "bench/station_bench.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/console.h"
#include "app/cli/station_command.h"
#include "app/common/exit_codes.h"
#include "bench/child_process.h"
#include "bench/heap_counter.h"
#include "device/platform_decorator.h"

namespace tolv::bench {

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSection = "The production station (`tolv-update station`)";

// Signed: negative when `b` lies before `a`.
double MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Gives 0 when the folder cannot be opened. For /proc/self/fd the count includes the descriptor
// opendir itself holds; it is there in the count before and the count after, so a comparison of
// the two is not disturbed.
std::size_t EntriesIn(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// "VmRSS:" is six characters long, so the number is read from just behind it; atof skips the
// blanks and stops at the unit. Gives -1 when there is no such line.
double RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    }
    return -1;
}

// Reads the whole file anew on each call. A file that does not exist yet counts as 0 lines, so a
// stop condition can poll before the station has written anything.
std::size_t LinesIn(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// A station run in this program: it is stopped (as SIGTERM would) once
// `done` says so, or after `limit`.
struct StationRun {
    int code = -1;
    // Written by the stopper thread, so it is to be read only after that thread was joined.
    bool timedOut = false;
};

StationRun RunStation(const std::string& scenario, const std::string& ledger,
                      const std::function<std::unique_ptr<HidPlatform>(HidPlatform&)>& decorate,
                      const std::function<bool()>& done, std::chrono::seconds limit) {
    cli::Interrupts interrupts;
    cli::StationCommandOptions options;
    options.update.mode = cli::OutputMode::Quiet;
    options.update.interrupts = &interrupts;
    options.update.decorate = decorate;
    options.station.ledger = ledger;
    options.station.name = "bench";
    std::atomic<bool> over{false};
    StationRun run;
    std::thread stopper([&] {
        const auto deadline = Clock::now() + limit;
        while (!over.load() && !done() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Clock::now() >= deadline) run.timedOut = true;
        interrupts.terminations.fetch_add(1);
    });
    // Nothing it prints is kept: a stream without a buffer takes no memory.
    std::ostream null(nullptr);
    run.code = cli::RunStation(&scenario, options, null, null);
    over = true;
    stopper.join();
    return run;
}

// The process id keeps two benchmarks running at once apart, and `name` does so for the
// measurements within one.
std::string TempLedger(const char* name) {
    return "/tmp/tolv-bench-" + std::to_string(::getpid()) + "-" + name + ".jsonl";
}

// Each insertion's duration_ms in a ledger.
std::vector<double> Durations(const std::string& ledger) {
    std::vector<double> durations;
    std::ifstream in(ledger);
    for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record["result"] == "updated")
            durations.push_back(record["duration_ms"].get<double>());
    }
    return durations;
}

bool SixteenPorts(FigurePage& page, std::string& error) {
    // A kind-2 device whose reports take a millisecond each, as on a bus.
    const std::string device = "pid=0x1001,class=none,rel=0x0203,xfer=1";
    const std::string ledger = TempLedger("ports");
    std::vector<double> single;
    for (int i = 0; i < 3; ++i) {
        std::remove(ledger.c_str());
        const StationRun run = RunStation(
            device + ",serial=ONE", ledger, nullptr, [&] { return LinesIn(ledger) >= 1; }, std::chrono::seconds(60));
        const std::vector<double> d = Durations(ledger);
        if (run.code != kExitOk || d.size() != 1) {
            error = "a single device's station run did not update it";
            return false;
        }
        single.push_back(d[0]);
    }
    std::string scenario;
    for (int p = 0; p < 16; ++p) {
        scenario += (p == 0 ? "" : ";") + device + ",port=" + std::to_string(p) + ",serial=S" + std::to_string(p) +
                    ",at=" + std::to_string(p * 250);
    }
    std::remove(ledger.c_str());
    const StationRun run = RunStation(
        scenario, ledger, nullptr, [&] { return LinesIn(ledger) >= 16; }, std::chrono::seconds(120));
    const std::vector<double> sixteen = Durations(ledger);
    std::remove(ledger.c_str());
    if (run.code != kExitOk || sixteen.size() != 16) {
        error = "the sixteen ports' station run updated " + std::to_string(sixteen.size()) + " devices";
        return false;
    }
    const double reference = Median(single);
    const double longest = *std::max_element(sixteen.begin(), sixteen.end());
    page.Add(kSection, {"16 ports, a device plugged in every 250 ms: the longest update, arrival to result",
                        "≤ 1.05 × one device", Fixed(longest / 1000.0, 3) + " s",
                        Fixed(reference / 1000.0, 3) + " s (one device alone, median of 3)", longest / reference,
                        longest / reference <= 1.05,
                        "kind 2, 1 ms per report; median of the 16: " + Fixed(Median(sixteen) / 1000.0, 3) +
                            " s; each from its session's start to its record, restart included"});
    return true;
}

bool Idle(FigurePage& page, const Programs& programs, int seconds, std::string& error) {
    Child floor({.argv = {programs.floor, "poll"}});
    Child station({.argv = {programs.cli, "station", "--quiet", "--simulate", "at=3600000"}});
    if (!floor.Started() || !station.Started()) {
        error = "cannot start " + programs.cli + " station or " + programs.floor;
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    station.Stop();
    floor.Stop();
    const ChildResult s = station.Wait();
    const ChildResult f = floor.Wait();
    if (s.exitCode != kExitOk) {
        error = "the idle station ended with exit " + std::to_string(s.exitCode) + " on SIGTERM";
        return false;
    }
    page.Add(kSection,
             {"CPU time of `tolv-update station` with no device, " + std::to_string(seconds) + " s", "≤ 1.2 × floor",
              Fixed(s.cpuMs, 1) + " ms", Fixed(f.cpuMs, 1) + " ms (the floor program over the same span)",
              s.cpuMs / f.cpuMs, s.cpuMs / f.cpuMs <= 1.2,
              "simulated devices, none plugged in: a look every 100 ms and Ctrl-C every 20 ms; start-up "
              "included; the floor lists /sys/class/hidraw and sleeps 100 ms, again"});
    return true;
}

bool TenThousand(FigurePage& page, std::string& error) {
    // Forty ports, each a device up to date every 200 ms for 50 s: 10,000
    // insertions, each a session, two threads, a ledger record.
    constexpr int kPorts = 40, kEach = 250;
    constexpr std::size_t kTotal = kPorts * kEach;
    std::string scenario;
    for (int p = 0; p < kPorts; ++p) {
        const int at = 200 + p * 5;
        scenario += (p == 0 ? "" : ";") + std::string("rel=0x0144,port=") + std::to_string(p) + ",serial=E" +
                    std::to_string(p) + "-#,at=" + std::to_string(at) + ",leave=" + std::to_string(at + 150) +
                    ",repeat=" + std::to_string(kEach) + ":200";
    }
    const std::string ledger = TempLedger("endurance");
    std::remove(ledger.c_str());
    const std::size_t threads0 = EntriesIn("/proc/self/task");
    const std::size_t fds0 = EntriesIn("/proc/self/fd");
    // Up to forty insertions are on their way at any moment, each with its
    // session: what is in use is the least seen over a stretch (when fewest
    // are), just after the 10th record and at the end.
    constexpr std::size_t kStretch = 400;
    std::size_t heapEarly = SIZE_MAX, heapLate = SIZE_MAX;
    double rssEarly = 1e18, rssLate = 1e18;
    std::size_t lines = 0;
    const StationRun run = RunStation(
        scenario, ledger, nullptr,
        [&] {
            lines = LinesIn(ledger);
            const std::size_t heap = HeapLiveNow();
            const double rss = RssKb();
            if (lines >= 10 && lines < 10 + kStretch) {
                heapEarly = std::min(heapEarly, heap);
                rssEarly = std::min(rssEarly, rss);
            } else if (lines >= kTotal - kPorts - kStretch) {
                heapLate = std::min(heapLate, heap);
                rssLate = std::min(rssLate, rss);
            }
            return lines >= kTotal - kPorts;  // the last of each port may still be on its way
        },
        std::chrono::seconds(180));
    const std::size_t records = LinesIn(ledger);
    std::remove(ledger.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t threads1 = EntriesIn("/proc/self/task");
    const std::size_t fds1 = EntriesIn("/proc/self/fd");
    if (run.code != kExitOk || run.timedOut) {
        error = "the endurance station run ended with exit " + std::to_string(run.code) + " after " +
                std::to_string(records) + " records";
        return false;
    }
    const double heapKb = (static_cast<double>(heapLate) - static_cast<double>(heapEarly)) / 1024.0;
    const double rssMb = (rssLate - rssEarly) / 1024.0;
    page.Add(kSection, {"Heap in use after " + std::to_string(records) + " insertions, against after the 10th",
                        "≤ +64 KB", (heapKb >= 0 ? "+" : "") + Fixed(heapKb, 1) + " KB", "64 KB (the goal)",
                        std::max(heapKb, 0.0) / 64.0, heapKb <= 64.0,
                        "simulated devices on 40 ports, a device up to date every 200 ms on each; counted by "
                        "operator new/delete in this program, the least over the " +
                            std::to_string(kStretch) + " records after the 10th against the least over the last " +
                            std::to_string(kStretch) +
                            " (up to 40 insertions are on their way at any time); the ledger's lines are written "
                            "out, not kept"});
    page.Add(kSection, {"RSS after " + std::to_string(records) + " insertions, against after the 10th", "≤ +1 MB",
                        (rssMb >= 0 ? "+" : "") + Fixed(rssMb, 2) + " MB", "1 MB (the goal)",
                        std::max(rssMb, 0.0) / 1.0, rssMb <= 1.0, "VmRSS of this program"});
    page.Add(kSection, {"Threads and descriptors after the station ended, against before it began", "the same",
                        std::to_string(threads1) + " threads, " + std::to_string(fds1) + " descriptors",
                        std::to_string(threads0) + " threads, " + std::to_string(fds0) + " descriptors", std::nullopt,
                        threads1 == threads0 && fds1 == fds0,
                        "every insertion's session and monitor threads joined; every handle closed"});
    return true;
}

}  // namespace

bool AddStationFigures(FigurePage& page, const Programs& programs, int idleSeconds, std::string& error) {
    // The plug-in's latency is measured on a real kernel (tools/kernel-rig,
    // wake.sh), where the node's appearance and the device's first request
    // are the system's own moments, not a simulated device's schedule.
    return SixteenPorts(page, error) && Idle(page, programs, idleSeconds, error) && TenThousand(page, error);
}

}  // namespace tolv::bench
