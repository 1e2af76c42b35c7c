/*
 * Runs the command line, the window and the small floor programs, and turns their times, CPU use,
 * memory and file sizes into rows of a FigurePage. Update figures combine two sources: an update
 * run inside this process with its feature exchanges timed, and child processes timed by the lines
 * they print. The other figures come from child processes alone. An Add function returns false
 * when a program it needs did not run as expected; rows it added before that stay on the page.
 */
#include "bench/program_figures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/cli/cli.h"
#include "bench/child_process.h"
#include "bench/download_run.h"
#include "device/feature_report.h"
#include "device/platform_decorator.h"

namespace tolv::bench {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

double MsBetween(SteadyTime a, SteadyTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The floor of an update counts one tick of this length for each block.
constexpr double kTickMs = 10;

struct Exchange {
    std::uint8_t command;  // of a Set; 0 for a Get
    SteadyTime at;         // a Set when it was made, a Get when it returned
};

// Every feature exchange as the device sees it, timed. The log belongs to
// the caller: the platform goes when the command ends.
struct ExchangeLog {
    // Held while Note appends. RunUpdateInProcess reads `exchanges` without it, once RunCli has
    // returned.
    std::mutex mutex;
    std::vector<Exchange> exchanges;
};

// Passes feature calls on to the wrapped platform and logs them. A Set is noted before it is
// forwarded and a Get after it returns, so the time from a Set to the Get behind it covers the
// whole exchange.
class ExchangeClock final : public PlatformDecorator {
public:
    ExchangeClock(HidPlatform& inner, ExchangeLog& log) : PlatformDecorator(inner), log_(log) {}

    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        // The command is the byte at index 1. A report too short to have one is logged as 0, the
        // same as a Get.
        Note(n > 1 ? d[1] : 0);
        return inner_.SetFeature(h, d, n);
    }
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
        const bool ok = inner_.GetFeature(h, d, n);
        // Noted whether or not the call succeeded, so a failed Get stands in the log like an
        // answered one.
        Note(0);
        return ok;
    }

private:
    void Note(std::uint8_t command) {
        // Taken before the lock, so that waiting for the mutex is not counted in the time.
        const SteadyTime now = std::chrono::steady_clock::now();
        std::lock_guard lock(log_.mutex);
        log_.exchanges.push_back({command, now});
    }
    ExchangeLog& log_;
};

struct InProcessUpdate {
    // Set last. While it is false the other fields may be only partly filled and are not to be
    // used.
    bool ok = false;
    int blocks = 0;
    double spanMs = 0;            // identify's Set to the return of the finish command's Get
    std::vector<double> ticksMs;  // between one block's Set and the next's
};

// `tolv-update update` run in this process, the same code and event loop in
// real time, with every exchange timed.
InProcessUpdate RunUpdateInProcess(const std::string& scenario) {
    InProcessUpdate run;
    // Declared ahead of `environment`, whose callback holds a reference to it, and still there
    // after RunCli so that the times can be read.
    ExchangeLog log;
    cli::CliEnvironment environment;
    environment.decorate = [&log](HidPlatform& inner) { return std::make_unique<ExchangeClock>(inner, log); };
    std::ostringstream out, err;
    const char* argv[] = {"tolv-update", "update", "--simulate", scenario.c_str(), "--quiet"};
    // The 5 is the length of `argv` and has to change with it.
    const int code = cli::RunCli(5, argv, out, err, environment);
    if (code != tolv::kExitOk) {
        std::cerr << "tolv_bench: the update of " << scenario << " ended with " << code << ": " << err.str();
        return run;
    }
    const std::vector<Exchange>& exchanges = log.exchanges;
    const auto identify =
        std::find_if(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.command == CMD_IDENTIFY; });
    const auto finish =
        std::find_if(exchanges.begin(), exchanges.end(), [](const auto& e) { return e.command == CMD_FINISH; });
    // The span ends at the exchange logged right after the finish Set, so that one has to exist
    // too; without this check `finish + 1` could be the end of the vector when it is read below.
    if (identify == exchanges.end() || finish == exchanges.end() || finish + 1 == exchanges.end()) {
        std::cerr << "tolv_bench: the update of " << scenario << " made no identify or finish exchange\n";
        return run;
    }
    run.spanMs = MsBetween(identify->at, (finish + 1)->at);
    std::vector<SteadyTime> blockSets;
    for (auto e = identify; e != finish; ++e) {
        if (e->command == CMD_WRITE_BLOCK) blockSets.push_back(e->at);
    }
    // The last write-block exchange is the commit, in the same tick as the
    // last block.
    if (blockSets.size() < 3) return run;
    blockSets.pop_back();
    run.blocks = static_cast<int>(blockSets.size());
    // There is one interval fewer than there are blocks: 51 logged Sets are 50 blocks and the
    // commit, and give 49 intervals. At least two blocks are left at this point, so the list is
    // not empty, as Percentile requires.
    for (std::size_t i = 1; i < blockSets.size(); ++i) {
        run.ticksMs.push_back(MsBetween(blockSets[i - 1], blockSets[i]));
    }
    run.ok = true;
    return run;
}

// Returns the arrival time in ms of the first captured line that holds the event, or -1 when there
// is none. This is a plain text search and not a JSON parser: it finds `"event":"found"` only when
// the program writes no space around the colon.
double LineAt(const ChildResult& r, const std::string& event) {
    const std::string key = "\"event\":\"" + event + "\"";
    for (const auto& [at, line] : r.lines) {
        if (line.find(key) != std::string::npos) return at;
    }
    return -1;
}

std::string Seconds(double ms) { return Fixed(ms / 1000.0, 3) + " s"; }

}  // namespace

// Reads the line that `tolv_floor ticks` prints, for example `10.062 10.310 11.874`, as p50, p99
// and longest in ms. After a failed exit or with no output the defaults are returned; otherwise
// `ok` says whether three numbers could be read.
TickFloor ReadTickFloor(const ChildResult& r) {
    TickFloor t;
    if (r.exitCode != 0 || r.lines.empty()) return t;
    std::istringstream in(r.lines.front().second);
    t.ok = static_cast<bool>(in >> t.p50 >> t.p99 >> t.longest);
    return t;
}

// For each kind, a download in virtual time gives the block count, an update in this process gives
// the tick intervals, and three runs of the real program give the span and the memory. The block
// count comes first because both the ticker's length and the floor are made from it.
bool AddUpdateFigures(FigurePage& page, const Programs& programs) {
    const std::string section = "An update, Update FW to the finish command (real time, simulated device)";
    struct Kind {
        const char* label;
        const char* scenario;
    };
    for (const Kind kind : {Kind{"Kind 3", "rel=0x0137"}, Kind{"Kind 2", "pid=0x1001,class=none,rel=0x0203"}}) {
        // The blocks the download takes, from a run in virtual time.
        const int blocks = RunDownload(kind.scenario).blocks;
        // The ticker started next refuses a count below 2 with exit code 64, so a count too small
        // for it is caught here with a clearer message.
        if (blocks < 3) {
            std::cerr << "tolv_bench: the download of " << kind.scenario << " in virtual time failed\n";
            return false;
        }
        // A bare 10 ms ticker beside the download shows what this machine
        // allows a 10 ms timer just then.
        Child tickFloor({.argv = {programs.floor, "ticks", std::to_string(blocks)}, .captureStdout = true});
        // Runs while the ticker is still going, and the ticker is waited for only afterwards, so
        // both meet the same load. With 500 blocks each of them takes about 5 s.
        const InProcessUpdate inProcess = RunUpdateInProcess(kind.scenario);
        const TickFloor bare = ReadTickFloor(tickFloor.Wait());
        if (!inProcess.ok || !bare.ok) {
            if (!bare.ok) std::cerr << "tolv_bench: " << programs.floor << " ticks gave no figures\n";
            return false;
        }
        // The floor is worked out from `blocks`. If the real run had sent another number, the
        // ratio would compare downloads of different lengths.
        if (inProcess.blocks != blocks) {
            std::cerr << "tolv_bench: " << kind.scenario << " took " << inProcess.blocks << " blocks in real time, "
                      << blocks << " in virtual time\n";
            return false;
        }
        // Update FW is pressed as the device is found; the identify's pause
        // comes before it, with the search.
        const double pausesMs = kGetInfoPauseMs + kFinishPauseBeforeMs + kFinishPauseAfterMs;
        // With the 600 ms of pauses that the row spells out, 500 blocks give 5000 + 600 = 5600 ms,
        // and a span up to 5656 ms meets the goal of 1.01. The row's text holds the pauses as
        // plain numbers, so it has to be changed together with the constants.
        const double floorMs = blocks * kTickMs + pausesMs;
        // For the in-process span only, which starts at the identify's Set and so contains the
        // pause after it.
        const double fullFloorMs = floorMs + kIdentifyPauseMs;

        // The whole program, as a person runs it. Its `found` event comes as
        // Update FW is pressed, its `lost` event when the finish command has
        // been answered and the device has gone to restart. The median of a
        // few runs: a busy machine delays a program now and then.
        constexpr int kRuns = 3;
        std::vector<double> spans;
        double foundMs = 0, wallMs = 0, peakRssMb = 0;
        for (int run = 0; run < kRuns; ++run) {
            const ChildResult whole = RunChild({.argv = {programs.cli, "update", "--simulate", kind.scenario, "--json"},
                                                .captureStdout = true,
                                                .measuredBy = programs.measured});
            const double found = LineAt(whole, "found");
            const double lost = LineAt(whole, "lost");
            // LineAt gives -1 for an event that never came. Let through, it would enter the span
            // as if it were a time.
            if (!whole.started || whole.exitCode != 0 || found < 0 || lost < 0 || whole.peakRssMb < 0) {
                std::cerr << "tolv_bench: `tolv-update update --simulate " << kind.scenario
                          << " --json` did not run to the end (exit " << whole.exitCode << ")\n";
                return false;
            }
            // A `found` line at 40 ms and a `lost` line at 5670 ms give 5630 ms, which leaves out
            // the program's start and its work after the device has gone.
            spans.push_back(lost - found);
            // These three keep the highest of the runs instead of the median, because the notes
            // and the memory goal speak of an upper bound.
            foundMs = std::max(foundMs, found);
            wallMs = std::max(wallMs, whole.wallMs);
            peakRssMb = std::max(peakRssMb, whole.peakRssMb);
        }
        // For three runs the rank is ceil(0.5 × 3) = 2, the middle value, so one delayed run does
        // not move the figure.
        const double spanMs = Percentile(spans, 50);
        // The values follow the order of Figure's fields: figure, goal, measured, reference,
        // ratio, met, note. `load` is left out on purpose, and Add then fills in the load average
        // of this moment; the rows further down rely on the same.
        page.Add(section,
                 {std::string(kind.label) + ": `tolv-update update --simulate " + kind.scenario + " --json`",
                  "≤ 1.01 × floor", Seconds(spanMs),
                  Seconds(floorMs) + " (" + std::to_string(blocks) + " blocks × 10 ms + 100 + 400 + 100 ms)",
                  spanMs / floorMs, spanMs / floorMs <= 1.01,
                  "the whole program, from its `found` event to its `lost` event as they reach a pipe; median of " +
                      std::to_string(kRuns) + " runs (" + Seconds(*std::min_element(spans.begin(), spans.end())) +
                      " to " + Seconds(*std::max_element(spans.begin(), spans.end())) +
                      "). With the identify's 50 ms before Update FW (floor " + Seconds(fullFloorMs) +
                      "): " + Seconds(inProcess.spanMs) +
                      " from the identify to the finish command's answer in the same code run in this process, " +
                      Fixed(inProcess.spanMs / fullFloorMs, 4) + " × floor. Start to `found` took up to " +
                      Fixed(foundMs, 0) + " ms; start to exit, restart included, up to " + Seconds(wallMs)});
        const double p50 = Percentile(inProcess.ticksMs, 50);
        const double p99 = Percentile(inProcess.ticksMs, 99);
        // The block counts agreed and were at least 3, so there are two intervals or more and the
        // iterator can be read.
        const double worst = *std::max_element(inProcess.ticksMs.begin(), inProcess.ticksMs.end());
        // The goal is judged on the p99 itself, not on the ratio: 10.8 ms beside a bare 10.4 ms
        // shows a ratio of 1.038 and is met because 10.8 is within 11.
        page.Add(section,
                 {std::string(kind.label) + ": tick interval over the download, p50 / p99", "p99 ≤ 11 ms",
                  Fixed(p50, 2) + " / " + Fixed(p99, 2) + " ms",
                  Fixed(bare.p50, 2) + " / " + Fixed(bare.p99, 2) + " ms (a bare 10 ms ticker running beside it)",
                  p99 / bare.p99, p99 <= 11.0,
                  "between one block's Set and the next: " + std::to_string(inProcess.ticksMs.size()) +
                      " intervals, longest " + Fixed(worst, 2) + " ms (the bare ticker's " + Fixed(bare.longest, 2) +
                      " ms); the command line's update run in this process, the same code and event "
                      "loop in real time, every exchange timed; ratio of the p99s"});
        // The Memory row is made for one kind only. The test compares the label's text, so
        // renaming the label in the loop's list would drop that row without an error.
        if (std::string(kind.label) != "Kind 3") continue;

        // `poll 1 0` lists the directory once and exits without sleeping. It goes through the same
        // measuring program as the update, so the two peaks are taken in the same way.
        const ChildResult bareRun =
            RunChild({.argv = {programs.floor, "poll", "1", "0"}, .measuredBy = programs.measured});
        if (bareRun.peakRssMb < 0) {
            std::cerr << "tolv_bench: cannot measure " << programs.floor << " through " << programs.measured << "\n";
            return false;
        }
        page.Add("Memory",
                 {"Peak RSS of a whole kind-3 update (`tolv-update update`, restart included)", "≤ 8 MB",
                  Fixed(peakRssMb, 2) + " MB",
                  Fixed(bareRun.peakRssMb, 2) + " MB (a bare C++ program that lists the hidraw directory once)",
                  peakRssMb / bareRun.peakRssMb, peakRssMb <= 8.0,
                  "the kernel's high-water mark of the process (ru_maxrss; MB of 10^6 bytes), the most "
                  "of the runs above: code, libraries, heap and the stacks of both threads; what they hold: "
                  "[weight.md](weight.md)"});
    }
    return true;
}

// Starts the window, the bare Qt program and the floor program, lets them settle, and reads their
// CPU time before and after a run of `status --wait`. That run sets the length of the stretch, so
// the whole function takes a little over `seconds` + 5 s.
bool AddIdleFigures(FigurePage& page, const Programs& programs, int seconds) {
    const std::string section = "Waiting for a device (no device present)";
    // The windows are measured once their start-up is over: a person sees
    // what a window takes while it sits there, and Qt's start-up is once.
    constexpr auto kSettle = std::chrono::seconds(5);
    const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
    Child window({.argv = {programs.window}, .extraEnv = offscreen});
    Child qtFloor({.argv = {programs.qtFloor}, .extraEnv = offscreen});
    Child windowFloor({.argv = {programs.floor, "poll"}});
    if (!window.Started() || !qtFloor.Started() || !windowFloor.Started()) {
        std::cerr << "tolv_bench: cannot start " << programs.window << ", " << programs.qtFloor << " or "
                  << programs.floor << "\n";
        return false;
    }
    std::this_thread::sleep_for(kSettle);
    // CPU time used up to here is start-up and is subtracted later: a window at 180 ms now and 186
    // ms at the end took 6 ms to sit waiting.
    const double window0 = window.CpuMsNow();
    const double qt0 = qtFloor.CpuMsNow();
    const double floor0 = windowFloor.CpuMsNow();

    // The command line is measured whole, start-up included, beside a floor
    // program started with it and stopped when it ends.
    const std::string wait = std::to_string(seconds);
    Child cliFloor({.argv = {programs.floor, "poll"}});
    Child cli({.argv = {programs.cli, "status", "--wait", wait}});
    const ChildResult cliResult = cli.Wait();
    // Without TURNS the floor program polls until it is stopped, so Wait without this Stop would
    // not return.
    cliFloor.Stop();
    const ChildResult cliFloorResult = cliFloor.Wait();

    const double windowMs = window.CpuMsNow() - window0;
    const double qtMs = qtFloor.CpuMsNow() - qt0;
    const double floorMs = windowFloor.CpuMsNow() - floor0;
    // A negative reading counts as a process that has ended, which would make its difference above
    // meaningless. This has to be read before Stop, while the three should still be running.
    const bool sat = window.CpuMsNow() >= 0 && qtFloor.CpuMsNow() >= 0 && windowFloor.CpuMsNow() >= 0;
    for (Child* c : {&window, &qtFloor, &windowFloor}) c->Stop();
    window.Wait();
    qtFloor.Wait();
    windowFloor.Wait();
    // With no device present the command has to give up with kExitNotFound. Another code means it
    // did not sit waiting as the rows claim.
    if (cliResult.exitCode != tolv::kExitNotFound || !sat) {
        std::cerr << "tolv_bench: the idle run went wrong (status exit " << cliResult.exitCode
                  << (sat ? "" : "; a window or a floor program ended early") << ")\n";
        return false;
    }

    const double cliMs = cliResult.cpuMs;
    const double cliFloorMs = cliFloorResult.cpuMs;
    const std::string span = Fixed(cliResult.wallMs / 1000.0, 1) + " s";
    page.Add(section,
             {"CPU time of `tolv-update status --wait " + wait + "`, start to exit", "≤ 1.2 × floor",
              Fixed(cliMs, 1) + " ms", Fixed(cliFloorMs, 1) + " ms (the floor program over the same " + span + ")",
              cliMs / cliFloorMs, cliMs / cliFloorMs <= 1.2,
              "one search every 100 ms; the floor program lists /sys/class/hidraw and sleeps 100 ms, "
              "again; both whole processes, start-up included (user + system, from wait4)"});
    // The goal compares the window with the plain floor program: 5.5 ms against 5 ms is 1.1 and is
    // met. The ratio to the bare Qt program appears in the note only and decides nothing.
    page.Add(section, {"CPU time of the window `Tolv_update` (Qt offscreen) over the same " + span, "≤ 1.2 × floor",
                       Fixed(windowMs, 1) + " ms", Fixed(floorMs, 1) + " ms (the floor program over the same span)",
                       windowMs / floorMs, windowMs / floorMs <= 1.2,
                       "measured from " + std::to_string(kSettle.count()) +
                           " s after its start, when the window sits waiting (its start-up took " + Fixed(window0, 1) +
                           " ms of CPU); " + Fixed(windowMs / qtMs, 2) + " × the bare Qt program of the next row"});
    // `met` is left unset, so the page shows a dash for it and Missed passes over the row.
    page.Add(section, {"CPU time of a bare Qt program over the same " + span +
                           ": a window and a 100 ms timer "
                           "that lists /sys/class/hidraw",
                       "none set", Fixed(qtMs, 1) + " ms",
                       Fixed(floorMs, 1) + " ms (the floor program over the same span)", qtMs / floorMs, std::nullopt,
                       "what Qt's event loop costs to wait at all: the part of the window's figure that is not ours"});
    return true;
}

bool AddStartupFigures(FigurePage& page, const Programs& programs) {
    const std::string section = "Start-up";
    // An odd number, so that the median is one middle value.
    constexpr int kRuns = 21;
    // One listing and no sleep: close to the cost of starting a process at all, and the divisor of
    // both ratios below.
    const double bare = MedianWallMs({.argv = {programs.floor, "poll", "1", "0"}}, kRuns);
    const double status = MedianWallMs({.argv = {programs.cli, "status"}}, kRuns);
    const double version = MedianWallMs({.argv = {programs.cli, "--version"}}, kRuns);
    if (bare < 0 || status < 0 || version < 0) {
        std::cerr << "tolv_bench: cannot start " << programs.cli << " or " << programs.floor << "\n";
        return false;
    }
    const std::string reference = Fixed(bare, 2) + " ms (a bare C++ program that lists the hidraw directory once)";
    page.Add(section, {"`tolv-update status` (no device), start to exit", "none set", Fixed(status, 2) + " ms",
                       reference, status / bare, std::nullopt,
                       "median of " + std::to_string(kRuns) + " runs; one search of the system's hidraw devices"});
    page.Add(section, {"`tolv-update --version`, start to exit", "none set", Fixed(version, 2) + " ms", reference,
                       version / bare, std::nullopt, "median of " + std::to_string(kRuns) + " runs"});
    return true;
}

namespace {

// The size in bytes of a stripped copy; -1 when it cannot be made.
double StrippedBytes(const std::string& strip, const std::string& program) {
    // Each call uses this same path and removes the copy before it returns, so calls have to
    // follow one another and not overlap.
    const std::string copy = (std::filesystem::temp_directory_path() / "tolv-bench-stripped").string();
    // With `-o` the stripped result goes to the copy and the program itself stays as it was built.
    const ChildResult r = RunChild({.argv = {strip, "-o", copy, program}});
    struct stat st {};
    // The size has to be read before the copy is unlinked. When strip fails, stat is not called
    // and the function returns -1.
    const bool ok = r.exitCode == 0 && ::stat(copy.c_str(), &st) == 0;
    ::unlink(copy.c_str());
    return ok ? static_cast<double>(st.st_size) : -1;
}

}  // namespace

bool AddSizeFigures(FigurePage& page, const Programs& programs) {
    const std::string section = "What the programs weigh (stripped)";
    struct Program {
        std::string label;
        std::string path;
        std::string strip;
        double goalMb;  // 0: none set
    };
    std::vector<Program> list = {{"Linux `tolv-update`", programs.cli, "strip", 1.0},
                                 {"Linux `Tolv_update` (Qt 6 from the system)", programs.window, "strip", 0}};
    for (const WindowsBuild& w : programs.windows) {
        // The label `x86` selects the 32-bit MinGW strip and every other label the 64-bit one, so
        // a build for another architecture would need a case of its own.
        const std::string strip = (w.label == "x86" ? "i686" : "x86_64") + std::string("-w64-mingw32-strip");
        list.push_back({"Windows " + w.label + " `tolv-update.exe`", w.binDir + "/tolv-update.exe", strip, 1.5});
        list.push_back({"Windows " + w.label + " `Tolv_update.exe`", w.binDir + "/Tolv_update.exe", strip, 1.5});
    }
    for (const Program& p : list) {
        const double bytes = StrippedBytes(p.strip, p.path);
        if (bytes < 0) {
            std::cerr << "tolv_bench: cannot strip a copy of " << p.path << " with " << p.strip << "\n";
            return false;
        }
        // 1,234,567 bytes are 1.235 MB on the page; against a goal of 1.5 MB the ratio is 0.823
        // and the goal is met.
        const double mb = bytes / 1e6;
        Figure f{p.label,
                 "none set",
                 Fixed(mb, 3) + " MB",
                 "",
                 std::nullopt,
                 std::nullopt,
                 Fixed(bytes, 0) +
                     " bytes (MB of 10^6 bytes); the C++ runtime is linked in statically on Windows, "
                     "shared on Linux; what takes the space: [weight.md](weight.md)"};
        // Without a goal the reference, ratio and met stay empty and appear as dashes. With one,
        // `met` uses the unrounded size: 1,000,400 bytes are printed as 1.000 MB and still miss a
        // goal of 1.0 MB.
        if (p.goalMb > 0) {
            f.goal = "≤ " + Fixed(p.goalMb, 1) + " MB";
            f.reference = Fixed(p.goalMb, 1) + " MB (the goal: a size has no floor)";
            f.ratio = mb / p.goalMb;
            f.met = mb <= p.goalMb;
        }
        page.Add(section, f);
    }
    return true;
}

}  // namespace tolv::bench
