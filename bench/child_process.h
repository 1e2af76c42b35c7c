// Whole programs run the way a person runs them, measured from outside:
// wall time from the start, the lines they print with the time each came,
// their CPU time (while they run and at the end) and their peak memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tolv::bench {

struct ChildOptions {
    std::vector<std::string> argv = {};      // argv[0] is the program; found on PATH when it has no '/'
    std::vector<std::string> extraEnv = {};  // NAME=VALUE on top of this process's environment
    bool captureStdout = false;              // else stdout goes to /dev/null (stderr always does)
    // tolv_measured, to start it through: only then is its peak RSS its own.
    // For programs that end by themselves (Stop and CpuMsNow would reach
    // tolv_measured).
    std::string measuredBy = {};
};

struct ChildResult {
    bool started = false;
    int exitCode = -1;                                  // -1 when it ended on a signal
    double wallMs = 0;                                  // start to exit
    double cpuMs = 0;                                   // user + system, all its threads
    double peakRssMb = -1;                              // MB of 10^6 bytes; only when started through tolv_measured
    std::vector<std::pair<double, std::string>> lines;  // ms after the start, the line
};

class Child {
public:
    explicit Child(const ChildOptions& options);  // starts it
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    // Its CPU time so far, in ms, to the nanosecond; -1 once it is gone.
    double CpuMsNow() const;
    // Asks it to end (SIGTERM), as closing a window would.
    void Stop();
    // Reads its output to the end when captured, then waits for it.
    ChildResult Wait();

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string reportPath_;  // what tolv_measured writes
    std::chrono::steady_clock::time_point start_;
};

ChildResult RunChild(const ChildOptions& options);

// The median wall time of `runs` runs; -1 when one could not start.
double MedianWallMs(const ChildOptions& options, int runs);

}  // namespace tolv::bench
