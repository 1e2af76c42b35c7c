/*
 * Runs two pairs of programs side by side and compares the CPU time each pair uses over the same
 * span. The busy pair shares one simulated scenario of sixteen ports; the idle pair has no
 * scenario. Each pair goes through the same steps: start both, let start-up pass, take a first
 * reading, sleep, take a second, stop both, then add a row with the ratio. The idle pair starts
 * after the busy pair has been waited for, so the two measurements do not load each other.
 */
#include "bench/station_window_bench.h"

#include <chrono>
#include <thread>
#include <vector>

#include "bench/child_process.h"

namespace tolv::bench {

namespace {

const std::string kSection = "The station's window (`Tolv_station`)";

// Sixteen ports, each with a kind-3 device that downloads for about nine
// seconds, goes 11.5 s after it came and is followed by the next half a
// second later: most of the time all sixteen download at once.
std::string SixteenDownloading() {
    // Builds one entry per port, joined by semicolons. Port 1 gives
    // "port=1,serial=B1-#,at=50,leave=11500,repeat=100:12000"; port 16 starts at 800, so arrivals
    // are staggered by 50 ms instead of falling together. The 12000 period less the 11500 stay
    // leaves the 500 ms gap.
    std::string scenario;
    for (int port = 1; port <= 16; ++port) {
        if (!scenario.empty()) scenario += ';';
        scenario += "port=" + std::to_string(port) + ",serial=B" + std::to_string(port) +
                    "-#,at=" + std::to_string(port * 50) + ",leave=11500,repeat=100:12000";
    }
    return scenario;
}

}  // namespace

bool AddStationWindowFigures(FigurePage& page, const Programs& programs, int seconds, std::string& error) {
    // Both start together and are measured over the same span once the
    // window's start-up is over; the devices keep coming all along.
    constexpr auto kSettle = std::chrono::seconds(5);
    const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
    const std::string scenario = SixteenDownloading();
    {
        // The inner block ends the lifetime of both busy children before the idle pair is made.
        Child window(
            {.argv = {programs.stationDemo, "--simulate", scenario, "--name", "bench"}, .extraEnv = offscreen});
        Child cli({.argv = {programs.cli, "station", "--simulate", scenario, "--name", "bench"}});
        if (!window.Started() || !cli.Started()) {
            error = "cannot start " + programs.stationDemo + " or " + programs.cli + " station";
            return false;
        }
        std::this_thread::sleep_for(kSettle);
        // CPU time counts from a program's start, so this baseline is subtracted later to leave
        // start-up out. Both readings are taken in the same order, window first, which keeps the
        // two spans alike.
        const double window0 = window.CpuMsNow();
        const double cli0 = cli.CpuMsNow();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double windowMs = window.CpuMsNow() - window0;
        const double cliMs = cli.CpuMsNow() - cli0;
        // A negative reading means the program can no longer be measured. This must be asked
        // before Stop, after which an early end could not be told from the requested one.
        const bool alive = window.CpuMsNow() >= 0 && cli.CpuMsNow() >= 0;
        window.Stop();
        cli.Stop();
        window.Wait();
        cli.Wait();
        // The baselines are tested too: a negative one would be subtracted and inflate the
        // difference instead of showing as an error.
        if (!alive || window0 < 0 || cli0 < 0) {
            error = "the station window or the command line's station ended early while 16 devices downloaded";
            return false;
        }
        // The bound is a ratio, so it does not depend on the span: 280 ms against 200 ms is 1.4
        // and meets it, 320 ms is 1.6 and does not. A missed bound is recorded in the row and does
        // not make the function return false.
        page.Add(kSection,
                 {"CPU time of `Tolv_station_demo` (Qt offscreen) over " + std::to_string(seconds) +
                      " s with 16 devices downloading",
                  "≤ 1.5 × the command line's", Fixed(windowMs, 0) + " ms",
                  Fixed(cliMs, 0) + " ms (`tolv-update station` on the same scenario, at the same time)",
                  windowMs / cliMs, windowMs / cliMs <= 1.5,
                  "16 ports, each a kind-3 device that downloads about 9 s, leaves after 11.5 s and is "
                  "followed by the next: both programs run side by side and are measured from " +
                      std::to_string(kSettle.count()) +
                      " s after their start (user + system of all threads); the window redraws what changed at "
                      "most every 250 ms, the command line writes a line per event to a pipe"});
    }

    // Idle: no device on the system; the bare Qt program of the waiting rows
    // is the floor.
    Child window({.argv = {programs.station}, .extraEnv = offscreen});
    // The floor gets the same offscreen setting as the window, so the platform plugin is the same
    // on both sides of the ratio.
    Child qtFloor({.argv = {programs.qtFloor}, .extraEnv = offscreen});
    if (!window.Started() || !qtFloor.Started()) {
        error = "cannot start " + programs.station + " or " + programs.qtFloor;
        return false;
    }
    std::this_thread::sleep_for(kSettle);
    const double window0 = window.CpuMsNow();
    const double qt0 = qtFloor.CpuMsNow();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double windowMs = window.CpuMsNow() - window0;
    const double qtMs = qtFloor.CpuMsNow() - qt0;
    const bool alive = window.CpuMsNow() >= 0 && qtFloor.CpuMsNow() >= 0;
    window.Stop();
    qtFloor.Stop();
    window.Wait();
    qtFloor.Wait();
    // A failure here leaves the busy row already added on the page, so a caller that gets false
    // may still hold a partial section.
    if (!alive || window0 < 0 || qt0 < 0) {
        error = "the idle station window or the bare Qt program ended early";
        return false;
    }
    // With a floor of 20 ms, a window at 22 ms gives 1.1 and meets the bound, while 26 ms gives
    // 1.3 and misses it.
    page.Add(kSection,
             {"CPU time of `Tolv_station` (Qt offscreen, no device) over " + std::to_string(seconds) + " s",
              "≤ 1.2 × floor", Fixed(windowMs, 1) + " ms",
              Fixed(qtMs, 1) + " ms (the bare Qt program of the waiting rows, a 100 ms timer that lists "
                               "/sys/class/hidraw, over the same span)",
              windowMs / qtMs, windowMs / qtMs <= 1.2,
              "measured from " + std::to_string(kSettle.count()) +
                  " s after its start: the station looks for devices every 100 ms on its own thread, "
                  "the window reads the board only when it changed, and its clock (hours and minutes) once a minute"});
    return true;
}

}  // namespace tolv::bench
