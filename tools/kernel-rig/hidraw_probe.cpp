// Measures, on the running kernel, the hidraw behaviour the Linux backend is
// built on, with plain syscalls and nothing of the product in between:
//
//   hidraw-probe features NODE      identify exchange: what HIDIOCSFEATURE(40)
//                                   and HIDIOCGFEATURE(40) return and where
//                                   the device's bytes land
//   hidraw-probe unplug NODE PORT   a read blocked in another thread while the
//                                   device is detached from vhci port PORT
//
// Prints "FACT ..." lines; exits 0 when the kernel behaved as the backend
// expects, 1 when it did not, 2 when the probe itself could not run.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kReport = 40;

const char* ErrName(int err) {
    switch (err) {
        case EIO: return "EIO";
        case ENODEV: return "ENODEV";
        case ENOENT: return "ENOENT";
        case EPIPE: return "EPIPE";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EINVAL: return "EINVAL";
        default: return "other";
    }
}

int Features(const char* node) {
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("FACT cannot open %s: %s\n", node, std::strerror(errno));
        return 2;
    }
    std::uint8_t set[kReport] = {0x00, 0x08, 0x00};
    const int s = ::ioctl(fd, HIDIOCSFEATURE(kReport), set);
    std::printf("FACT HIDIOCSFEATURE(40) with report ID 0 returned %d%s%s\n", s, s < 0 ? ", errno " : "",
                s < 0 ? ErrName(errno) : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Pre-filled, so untouched bytes show.
    std::uint8_t get[kReport];
    std::memset(get, 0xEE, sizeof get);
    get[0] = 0x00;
    const int g = ::ioctl(fd, HIDIOCGFEATURE(kReport), get);
    std::printf("FACT HIDIOCGFEATURE(40) with report ID 0 returned %d%s%s\n", g, g < 0 ? ", errno " : "",
                g < 0 ? ErrName(errno) : "");
    std::printf("FACT after the get: byte0=0x%02X byte1=0x%02X byte2=0x%02X byte39=0x%02X\n", get[0], get[1], get[2],
                get[39]);
    ::close(fd);
    // The device's reply is 08 03 00..., 39 bytes: it belongs at bytes 1-39.
    const bool asExpected = s == 40 && g == 40 && get[0] == 0x00 && get[1] == 0x08 && get[2] == 0x03 && get[39] == 0x00;
    return asExpected ? 0 : 1;
}

int Unplug(const char* node, const char* port) {
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("FACT cannot open %s: %s\n", node, std::strerror(errno));
        return 2;
    }
    std::atomic<bool> done{false};
    ssize_t readResult = 0;
    int readErrno = 0;
    std::thread reader([&] {
        std::uint8_t buffer[65];
        readResult = ::read(fd, buffer, sizeof buffer);
        readErrno = errno;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (done) {
        std::printf("FACT the read returned %zd before the unplug\n", readResult);
        reader.join();
        return 1;
    }
    const int detach = ::open("/sys/devices/platform/vhci_hcd.0/detach", O_WRONLY);
    if (detach < 0 || ::write(detach, port, std::strlen(port)) < 0) {
        std::printf("FACT cannot detach vhci port %s: %s\n", port, std::strerror(errno));
        _exit(2);  // the reader is still blocked
    }
    ::close(detach);
    const auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        std::printf("FACT a read blocked during the unplug was still blocked 10 s later\n");
        _exit(1);
    }
    reader.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("FACT a read blocked during the unplug returned %zd, errno %s (%d), %lld ms after the detach\n",
                readResult, readResult < 0 ? ErrName(readErrno) : "-", readResult < 0 ? readErrno : 0,
                static_cast<long long>(ms.count()));

    std::uint8_t get[kReport] = {};
    const int g = ::ioctl(fd, HIDIOCGFEATURE(kReport), get);
    const int getErrno = errno;
    std::printf("FACT HIDIOCGFEATURE on the open fd afterwards returned %d, errno %s (%d)\n", g,
                g < 0 ? ErrName(getErrno) : "-", g < 0 ? getErrno : 0);
    const ssize_t again = ::read(fd, get, sizeof get);
    const int againErrno = errno;
    std::printf("FACT a second read afterwards returned %zd, errno %s (%d)\n", again,
                again < 0 ? ErrName(againErrno) : "-", again < 0 ? againErrno : 0);
    ::close(fd);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::access(node, F_OK) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("FACT the node %s %s\n", node, gone ? "disappeared" : "was still there 3 s later");
    return readResult < 0 && readErrno == EIO && g < 0 && getErrno == ENODEV && gone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "features" && argc == 3) return Features(argv[2]);
    if (mode == "unplug" && argc == 4) return Unplug(argv[2], argv[3]);
    std::fprintf(stderr, "usage: hidraw-probe features NODE | unplug NODE VHCI_PORT\n");
    return 2;
}
