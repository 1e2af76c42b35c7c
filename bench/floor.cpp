// The least a program can do in the places where we measure ours, so that
// a figure can be set against what the machine allows at that moment:
//
//   tolv_floor poll [TURNS [SLEEP_MS]]   list the hidraw class directory, sleep
//                                        100 ms, again (TURNS < 0, the default:
//                                        until stopped): waiting for a device
//   tolv_floor ticks COUNT [THREADS [SLEEPS]]
//                                        wake on a 10 ms grid COUNT times and
//                                        print the intervals' p50, p99 and
//                                        longest in ms: the download's tick.
//                                        THREADS tickers at once (a shelf of
//                                        devices), each sleeping 1 ms SLEEPS
//                                        times a tick (its feature reports);
//                                        the intervals of all of them pooled
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

void ListHidraw() {
    if (DIR* dir = opendir("/sys/class/hidraw")) {
        while (readdir(dir) != nullptr) {
        }
        closedir(dir);
    }
}

int Poll(long turns, long sleepMs) {
    for (long i = 0; turns < 0 || i < turns; ++i) {
        ListHidraw();
        if (sleepMs > 0 && (turns < 0 || i + 1 < turns)) {
            const timespec pause{sleepMs / 1000, (sleepMs % 1000) * 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    return 0;
}

double Ms(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6; }

double Percentile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// One ticker; all of them start from the same moment, as the devices of a
// shelf start their downloads together.
void Ticker(timespec due, long count, long sleeps, std::vector<double>& intervals) {
    double last = -1;
    for (long i = 0; i < count; ++i) {
        due.tv_nsec += 10'000'000;
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_nsec -= 1'000'000'000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (last >= 0) intervals.push_back(Ms(now) - last);
        last = Ms(now);
        for (long s = 0; s < sleeps; ++s) {
            const timespec report{0, 1'000'000};
            nanosleep(&report, nullptr);
        }
    }
}

int Ticks(long count, long threads, long sleeps) {
    if (count < 2 || threads < 1 || threads > 256 || sleeps < 0 || sleeps > 9) return 64;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<std::vector<double>> each(static_cast<std::size_t>(threads));
    std::vector<std::thread> tickers;
    for (auto& intervals : each) tickers.emplace_back(Ticker, start, count, sleeps, std::ref(intervals));
    for (auto& ticker : tickers) ticker.join();
    std::vector<double> intervals;
    for (const auto& own : each) intervals.insert(intervals.end(), own.begin(), own.end());
    std::sort(intervals.begin(), intervals.end());
    std::printf("%.3f %.3f %.3f\n", Percentile(intervals, 50), Percentile(intervals, 99), intervals.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "poll") == 0) {
        return Poll(argc > 2 ? std::atol(argv[2]) : -1, argc > 3 ? std::atol(argv[3]) : 100);
    }
    if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "ticks") == 0) {
        return Ticks(std::atol(argv[2]), argc > 3 ? std::atol(argv[3]) : 1, argc > 4 ? std::atol(argv[4]) : 0);
    }
    std::fprintf(stderr, "usage: tolv_floor poll [TURNS [SLEEP_MS]] | ticks COUNT [THREADS [SLEEPS]]\n");
    return 64;
}
