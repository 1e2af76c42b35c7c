// Runs a program and writes its peak RSS and CPU time to REPORT:
//
//   tolv_measured REPORT PROGRAM [ARGS...]      exits with the program's code
//
// The benchmark cannot ask the kernel itself: a child it starts inherits its
// own (large) high-water mark at exec. Started from this small program, the
// child's mark is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tolv_measured REPORT PROGRAM [ARGS...]\n");
        return 64;
    }
    const pid_t pid = fork();
    if (pid < 0) return 71;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 71;
    }
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) return 73;
    std::fprintf(
        report, "%ld %ld\n", usage.ru_maxrss,
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    std::fclose(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
