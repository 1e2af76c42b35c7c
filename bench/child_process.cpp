/*
 * Starts a program with posix_spawnp, reads its output through a pipe and takes its costs from the
 * kernel or from a report file. The constructor leaves pid_ at -1 when a start fails, and the
 * other methods test that. Wait drains the pipe, reaps the child and resets pid_, so the
 * destructor kills only a child that was not waited for. RunChild does start and wait in one call,
 * and MedianWallMs repeats it.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bench/figure_page.h"

extern char** environ;

namespace tolv::bench {

namespace {

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double TimevalMs(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

}  // namespace

Child::Child(const ChildOptions& options) {
    std::vector<std::string> args = options.argv;
    if (!options.measuredBy.empty()) {
        char path[] = "/tmp/tolv-bench-measured-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return;
        ::close(fd);
        reportPath_ = path;
        // With argv {prog, x} the child runs as {measuredBy, reportPath_, prog, x}.
        args.insert(args.begin(), {options.measuredBy, reportPath_});
    }
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    for (const auto& extra : options.extraEnv) {
        // The name keeps its '=', so A=1 replaces A=0 but leaves AB=0 alone.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envText, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        envText.push_back(extra);
    }
    std::vector<char*> env;
    // Taken only after the last push_back, since a growing envText would move its strings.
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 does not
    // inherit the flag.
    if (options.captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.captureStdout) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Read before the spawn, so wallMs includes the cost of starting.
    start_ = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our write end has to close, or the read in Wait would never see end of file.
    if (options.captureStdout) {
        ::close(pipeFds[1]);
        stdoutFd_ = pipeFds[0];
    }
    if (rc == 0) pid_ = pid;
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    if (!reportPath_.empty()) ::unlink(reportPath_.c_str());
}

double Child::CpuMsNow() const {
    clockid_t clock;
    timespec t{};
    if (pid_ <= 0 || ::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void Child::Stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

ChildResult Child::Wait() {
    ChildResult result;
    if (pid_ <= 0) return result;
    result.started = true;
    // Output is drained before the wait: a child blocked on a full pipe would never exit.
    if (stdoutFd_ >= 0) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const double at = Ms(std::chrono::steady_clock::now() - start_);
            pending.append(chunk, static_cast<std::size_t>(n));
            // A line split over two reads gets the time of the read that brings its newline; lines
            // completed by one read share a time.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                result.lines.emplace_back(at, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wallMs = Ms(std::chrono::steady_clock::now() - start_);
    // Once reaped, the number may go to another process, so Stop and the destructor must not
    // signal it.
    pid_ = -1;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.cpuMs = TimevalMs(usage.ru_utime) + TimevalMs(usage.ru_stime);
    if (!reportPath_.empty()) {
        // The program's own figures, without tolv_measured's.
        long maxRssKib = -1, cpuUs = -1;
        if (std::FILE* report = std::fopen(reportPath_.c_str(), "r")) {
            // Without two numbers the figures from wait4 stand and peakRssMb stays -1.
            if (std::fscanf(report, "%ld %ld", &maxRssKib, &cpuUs) != 2) maxRssKib = -1;
            std::fclose(report);
        }
        if (maxRssKib >= 0) {
            // KiB to MB of 10^6 bytes: 50000 KiB gives 51.2.
            result.peakRssMb = static_cast<double>(maxRssKib) * 1024.0 / 1e6;
            result.cpuMs = static_cast<double>(cpuUs) / 1e3;
        }
    }
    return result;
}

ChildResult RunChild(const ChildOptions& options) {
    Child child(options);
    return child.Wait();
}

double MedianWallMs(const ChildOptions& options, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const ChildResult r = RunChild(options);
        if (!r.started) return -1;
        times.push_back(r.wallMs);
    }
    return Median(std::move(times));
}

}  // namespace tolv::bench
