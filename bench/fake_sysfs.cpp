#include "bench/fake_sysfs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <linux/ioctl.h>  // not sys/ioctl.h: this file defines ioctl itself
#include <linux/hidraw.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace tolv::bench {

namespace fs = std::filesystem;

namespace {

// The fake nodes are regular files, on which every ioctl fails; the backend
// asks an opened node whose it is (HIDIOCGRAWINFO) before it trusts it. The
// kernel's answer, by the node's canonical path.
std::mutex g_rawInfoMutex;
std::map<std::string, hidraw_devinfo> g_rawInfo;

}  // namespace
}  // namespace tolv::bench

// Takes the place of the C library's ioctl in the benchmark program; every
// call but HIDIOCGRAWINFO on a fake node goes on to the real one.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == HIDIOCGRAWINFO) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        std::lock_guard lock(tolv::bench::g_rawInfoMutex);
        if (const auto it = tolv::bench::g_rawInfo.find(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "");
            it != tolv::bench::g_rawInfo.end()) {
            std::memcpy(argument, &it->second, sizeof it->second);
            return 0;
        }
    }
    using Real = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}

namespace tolv::bench {
namespace {

std::string Bytes(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A keyboard: one collection, and not ours.
const std::string kKeyboard = Bytes({0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                                     0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0});
// Our device's vendor collection: 64 input bytes, a 39-byte feature report.
const std::string kVendorCollection =
    Bytes({0x06, 0x00, 0xFF, 0x09, 0x00, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
           0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x27, 0x09, 0x02, 0xB1, 0x02, 0xC0});

bool Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

}  // namespace

FakeSysfs::FakeSysfs(int foreign, std::uint16_t supportedVendorId, bool withDevice) {
    // sysfs lives in memory: a tmpfs is the nearer model than a disk's
    // filesystem, whose path walks cost several times more.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if ((tmp == nullptr || *tmp == '\0') && ::access("/dev/shm", W_OK) == 0) dir = "/dev/shm";
    std::string pattern = dir + "/tolv-bench-sysfs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::error_code ec;
    fs::create_directories(root_ / "class", ec);
    fs::create_directories(root_ / "dev", ec);
    if (ec) return;
    for (int n = 0; n < foreign; ++n) {
        if (!AddNode(n, 0x046D, 0xC31C, kKeyboard)) return;
    }
    ok_ = !withDevice || AddNode(foreign, supportedVendorId, 0x1023, kVendorCollection);
}

int ListNodeLinks(const std::string& classRoot) {
    int links = 0;
    DIR* dir = ::opendir(classRoot.c_str());
    if (dir == nullptr) return 0;
    std::string path;
    char target[PATH_MAX];
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        path.assign(classRoot).append("/").append(entry->d_name).append("/device");
        if (::readlink(path.c_str(), target, sizeof target) > 0) ++links;
    }
    ::closedir(dir);
    return links;
}

FakeSysfs::~FakeSysfs() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

bool FakeSysfs::AddNode(int number, std::uint16_t vendorId, std::uint16_t productId, const std::string& descriptor) {
    const std::string n = std::to_string(number);
    char hidName[64];
    std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", vendorId, productId, static_cast<unsigned>(number));
    // class/hidrawN/device -> devices/usbN/N-1/N-1:1.0/0003:VVVV:PPPP.000N;
    // bcdDevice on the USB device two levels up.
    const fs::path usbDevice = root_ / "devices" / ("usb" + n) / (n + "-1");
    const fs::path hidDevice = usbDevice / (n + "-1:1.0") / hidName;
    std::error_code ec;
    fs::create_directories(hidDevice, ec);
    const fs::path entry = root_ / "class" / ("hidraw" + n);
    fs::create_directories(entry, ec);
    fs::create_directory_symlink(hidDevice, entry / "device", ec);
    if (ec) return false;
    char id[64];
    std::snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X\n", vendorId, productId);
    const fs::path node = root_ / "dev" / ("hidraw" + n);
    if (!(Write(hidDevice / "uevent", std::string("DRIVER=hid-generic\n") + id + "HID_NAME=Bench device\n") &&
          Write(hidDevice / "report_descriptor", descriptor) && Write(usbDevice / "bcdDevice", "0137\n") &&
          Write(node, ""))) {
        return false;
    }
    hidraw_devinfo raw{};
    raw.bustype = 3;
    raw.vendor = static_cast<std::int16_t>(vendorId);
    raw.product = static_cast<std::int16_t>(productId);
    std::lock_guard lock(g_rawInfoMutex);
    g_rawInfo[fs::canonical(node, ec).string()] = raw;
    return !ec;
}

}  // namespace tolv::bench
