// What a plug-in and a wait cost at the least, on the running kernel, with
// plain syscalls and nothing of the product in between; the floors the
// station's figures are held against, and the pieces that measure them:
//
//   wake-floor stamp FILE        a line "hidrawN SECONDS" (CLOCK_MONOTONIC) in
//                                FILE for every hidraw node /dev gets, until killed
//   wake-floor first COUNT       for each of the next COUNT hidraw nodes: waits
//                                for it with inotify, opens it and sends the
//                                identify request at once (the plug-in floor)
//   wake-floor poll SECONDS      lists /sys/class/hidraw every 100 ms (the
//                                waiting floor of a program that polls)
//   wake-floor cpu CMD [ARGS]    runs CMD and prints "cpu_us N", its user and
//                                system time together
//   wake-floor uhid COUNT        makes COUNT other HID devices through uhid
//                                (each a hidraw node) and keeps them until killed
//   wake-floor lines FILE        each line of stdin to FILE as "SECONDS line",
//                                stamped as it arrives (for a program under
//                                Wine, whose own clock is not the guest's)
//   wake-floor as UID CMD [ARGS] runs CMD as user and group UID with no other
//                                groups (a station that may not open a node
//                                root keeps to itself)
//   wake-floor now               prints CLOCK_MONOTONIC in seconds (the clock
//                                of the device's log lines)
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Blocks until /dev gets a hidraw node; its name.
std::string NextNode(int inotify) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(inotify, buffer, sizeof buffer);
        if (n <= 0) return {};
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len > 0 && (event->mask & IN_CREATE) && std::strncmp(event->name, "hidraw", 6) == 0) {
                return event->name;
            }
        }
    }
}

int WatchDev() {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, "/dev", IN_CREATE) < 0) {
        std::perror("wake-floor: inotify on /dev");
        std::exit(2);
    }
    return fd;
}

int Stamp(const char* file) {
    const int inotify = WatchDev();
    FILE* out = std::fopen(file, "a");
    if (out == nullptr) return 2;
    for (;;) {
        const std::string node = NextNode(inotify);
        if (node.empty()) return 1;
        std::fprintf(out, "%s %.6f\n", node.c_str(), Now());
        std::fflush(out);
    }
}

int First(int count) {
    const int inotify = WatchDev();
    for (int i = 0; i < count; ++i) {
        const std::string node = "/dev/" + NextNode(inotify);
        int fd = -1;
        // devtmpfs makes the node as the kernel registers it; an open that
        // comes a moment too early is tried again.
        for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
            fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) usleep(1000);
        }
        if (fd < 0) {
            std::perror(node.c_str());
            return 1;
        }
        unsigned char report[40] = {0, 0x08};
        if (ioctl(fd, HIDIOCSFEATURE(sizeof report), report) != static_cast<int>(sizeof report)) {
            std::perror("wake-floor: HIDIOCSFEATURE");
        }
        close(fd);
        std::printf("first %s %.6f\n", node.c_str(), Now());
        std::fflush(stdout);
    }
    return 0;
}

int Poll(double seconds) {
    const double end = Now() + seconds;
    std::size_t seen = 0;
    while (Now() < end) {
        DIR* dir = opendir("/sys/class/hidraw");
        if (dir != nullptr) {
            while (const dirent* entry = readdir(dir)) seen += entry->d_name[0] != '.';
            closedir(dir);
        }
        usleep(100000);
    }
    std::printf("poll listed %zu entries\n", seen);
    return 0;
}

int As(const char* uid, char** argv) {
    const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
        std::perror("wake-floor as");
        return 71;
    }
    ::execv(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

int Cpu(char** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) return 2;
    const long long us =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::printf("cpu_us %lld\n", us);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

volatile std::sig_atomic_t g_stop = 0;

int Uhid(int count) {
    // One vendor collection, 8 input bytes: a device of another maker.
    static const unsigned char kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                                0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    int made = 0;
    int fds[256];
    for (int i = 0; i < count && i < 256; ++i) {
        const int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::perror("/dev/uhid");
            return 2;
        }
        uhid_event event{};
        event.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char*>(event.u.create2.name), sizeof event.u.create2.name, "rig other %d", i);
        event.u.create2.rd_size = sizeof kDescriptor;
        event.u.create2.bus = BUS_USB;
        event.u.create2.vendor = 0x1209;
        event.u.create2.product = static_cast<std::uint32_t>(0x0100 + i);
        std::memcpy(event.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
        if (write(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            std::perror("uhid create");
            return 2;
        }
        fds[made++] = fd;
    }
    std::printf("uhid made %d\n", made);
    std::fflush(stdout);
    // The devices live as long as their fds; their events are drained so
    // the kernel's queue never fills.
    while (!g_stop) {
        pollfd p[256];
        for (int i = 0; i < made; ++i) p[i] = {fds[i], POLLIN, 0};
        if (poll(p, static_cast<nfds_t>(made), 1000) > 0) {
            for (int i = 0; i < made; ++i) {
                if (p[i].revents & POLLIN) {
                    uhid_event event{};
                    (void)!read(fds[i], &event, sizeof event);
                }
            }
        }
    }
    for (int i = 0; i < made; ++i) close(fds[i]);
    return 0;
}

int Lines(const char* file) {
    FILE* out = std::fopen(file, "a");
    if (out == nullptr) return 2;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const double at = Now();
        line[std::strcspn(line, "\r\n")] = '\0';
        std::fprintf(out, "%.6f %s\n", at, line);
        std::fflush(out);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "stamp" && argc == 3) return Stamp(argv[2]);
    if (what == "first" && argc == 3) return First(std::atoi(argv[2]));
    if (what == "poll" && argc == 3) return Poll(std::atof(argv[2]));
    if (what == "cpu" && argc >= 3) return Cpu(argv + 2);
    if (what == "uhid" && argc == 3) return Uhid(std::atoi(argv[2]));
    if (what == "lines" && argc == 3) return Lines(argv[2]);
    if (what == "as" && argc >= 4) return As(argv[2], argv + 3);
    if (what == "now" && argc == 2) return std::printf("%.6f\n", Now()) < 0;
    std::fprintf(stderr,
                 "usage: wake-floor stamp FILE | first COUNT | poll SECONDS | cpu CMD [ARGS] | uhid COUNT | lines FILE "
                 "| as UID CMD [ARGS] | now\n");
    return 64;
}
