#include "device/linux/hidraw_platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/ioctl.h>  // not sys/ioctl.h: this file defines ioctl itself
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/platform_decorator.h"
#include "tests/hidraw/windows_caps.h"

namespace tolv::hidraw::test {
namespace {

// The kernel's side of the hidraw ioctls, for the nodes of the fake trees
// (regular files, on which every ioctl fails): HIDIOCGRAWINFO answers with
// the identity the test gave the node, and one node's feature ioctls can be
// scripted per test (a get that fills the buffer, or one that writes into it
// and then fails).
struct ScriptedIoctl {
    std::string node;  // canonical path of the node it answers for
    std::function<int(unsigned long request, std::uint8_t* buffer)> answer;
};
std::mutex g_scriptMutex;
std::optional<ScriptedIoctl> g_script;
std::map<std::string, hidraw_devinfo> g_rawInfo;  // by canonical path of the node

// What the platform reads of the fake tree: every open, directory listing
// and link read of a path below `g_watchedRoot` while `g_counting` is set.
std::atomic<bool> g_counting{false};
std::mutex g_touchMutex;
std::string g_watchedRoot;
std::vector<std::string> g_touched;

void Touched(const char* path) {
    if (!g_counting.load() || path == nullptr) return;
    std::lock_guard lock(g_touchMutex);
    if (!g_watchedRoot.empty() && std::string_view(path).starts_with(g_watchedRoot)) g_touched.emplace_back(path);
}

}  // namespace
}  // namespace tolv::hidraw::test

// Stand in for the C library's in this test program, to count what the
// platform reads, and go on to the real ones.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    tolv::hidraw::test::Touched(path);
    using Real = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "open"));
    return real(path, flags, mode);
}

extern "C" DIR* opendir(const char* path) {
    tolv::hidraw::test::Touched(path);
    using Real = DIR* (*)(const char*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "opendir"));
    return real(path);
}

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) {
    tolv::hidraw::test::Touched(path);
    using Real = ssize_t (*)(const char*, char*, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readlink"));
    return real(path, buffer, size);
}

namespace tolv::hidraw::test {
namespace {

// The whole path of a name given relative to an opened directory.
std::string AtPath(int dirFd, const char* path) {
    if (path == nullptr || path[0] == '/' || dirFd == AT_FDCWD) return path != nullptr ? path : "";
    char dir[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    using Real = ssize_t (*)(const char*, char*, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readlink"));
    const ssize_t n = real(self.c_str(), dir, sizeof dir);
    return n > 0 ? std::string(dir, static_cast<std::size_t>(n)) + "/" + path : std::string(path);
}

}  // namespace
}  // namespace tolv::hidraw::test

extern "C" int openat(int dirFd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if (tolv::hidraw::test::g_counting.load())
        tolv::hidraw::test::Touched(tolv::hidraw::test::AtPath(dirFd, path).c_str());
    using Real = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "openat"));
    return real(dirFd, path, flags, mode);
}

extern "C" ssize_t readlinkat(int dirFd, const char* path, char* buffer, size_t size) {
    if (tolv::hidraw::test::g_counting.load())
        tolv::hidraw::test::Touched(tolv::hidraw::test::AtPath(dirFd, path).c_str());
    using Real = ssize_t (*)(int, const char*, char*, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readlinkat"));
    return real(dirFd, path, buffer, size);
}

// Takes the place of the C library's ioctl in this test program; calls on
// any other fd go on to the real one.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    {
        using namespace tolv::hidraw::test;
        std::lock_guard lock(g_scriptMutex);
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string node = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
        if (const auto it = g_rawInfo.find(node); request == HIDIOCGRAWINFO && it != g_rawInfo.end()) {
            std::memcpy(argument, &it->second, sizeof it->second);
            return 0;
        }
        if (g_script && node == g_script->node) {
            return g_script->answer(request, static_cast<std::uint8_t*>(argument));
        }
    }
    using Real = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}

namespace tolv::hidraw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeNode {
    unsigned number = 0;
    std::uint16_t vendorId = 0xF055;
    std::uint16_t productId = 0x1023;
    const char* bus = "0003";
    std::optional<std::string> bcdDevice = "0137";  // nullopt: not a USB device
    std::vector<std::uint8_t> descriptor;
    bool uevent = true;
    std::string uniq{};  // the serial number
    // The kernel numbers every HID device it makes; a device bound anew
    // (restarted, or another one on a reused node) gets a new number, and
    // with it a new directory for the node's device link to point at.
    std::optional<unsigned> hidSequence{};
};

struct PageUsage {
    std::uint16_t page;
    std::uint16_t usage;
};

// A sysfs and /dev as the kernel lays them out, in a temporary directory:
//   class/hidrawN/device -> devices/usbN/N-1/N-1:1.0/BBBB:VVVV:PPPP.000N
//   devices/usbN/N-1/bcdDevice, dev/hidrawN (a regular file)
class FakeHidraw : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "hidraw-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root_ = pattern;
        fs::create_directories(root_ / "class");
        fs::create_directories(root_ / "dev");
        file_ = LoadWindowsCaps();
        ASSERT_EQ(file_.error, "");
    }

    void TearDown() override {
        {
            std::lock_guard lock(g_scriptMutex);
            g_rawInfo.clear();
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The node's device link goes, and with it the node, as the kernel
    // removes both when the device is unbound; Add binds it anew.
    void Unbind(unsigned number) {
        fs::remove(root_ / "class" / ("hidraw" + std::to_string(number)) / "device");
        fs::remove(DevNode(number));
    }

    void Add(const FakeNode& node) { AddAt(node); }

    // Returns the HID device's directory.
    fs::path AddAt(const FakeNode& node) {
        const std::string n = std::to_string(node.number);
        char hidName[64];
        std::snprintf(hidName, sizeof hidName, "%s:%04X:%04X.%04X", node.bus, node.vendorId, node.productId,
                      node.hidSequence.value_or(node.number));
        const fs::path usbDevice = root_ / "devices" / ("usb" + n) / (n + "-1");
        const fs::path hidDevice = usbDevice / (n + "-1:1.0") / hidName;
        fs::create_directories(hidDevice);
        if (node.uevent) {
            char id[64];
            std::snprintf(id, sizeof id, "HID_ID=%s:%08X:%08X\n", node.bus, node.vendorId, node.productId);
            Write(hidDevice / "uevent",
                  std::string("DRIVER=hid-generic\n") + id + "HID_NAME=Fake device\nHID_UNIQ=" + node.uniq + "\n");
        }
        Write(hidDevice / "report_descriptor", std::string(node.descriptor.begin(), node.descriptor.end()));
        if (node.bcdDevice) Write(usbDevice / "bcdDevice", *node.bcdDevice + "\n");
        const fs::path entry = root_ / "class" / ("hidraw" + n);
        fs::create_directories(entry);
        fs::create_directory_symlink(hidDevice, entry / "device");
        Write(DevNode(node.number), "");
        NodeAnswers(node.number, node.vendorId, node.productId);
        return hidDevice;
    }

    // What HIDIOCGRAWINFO on the open node says: the device's own identity,
    // which a node number reused by another device changes.
    void NodeAnswers(unsigned number, std::uint16_t vendorId, std::uint16_t productId) {
        hidraw_devinfo info{};
        info.bustype = 3;
        info.vendor = static_cast<std::int16_t>(vendorId);
        info.product = static_cast<std::int16_t>(productId);
        std::lock_guard lock(g_scriptMutex);
        g_rawInfo[fs::canonical(DevNode(number)).string()] = info;
    }

    static void Write(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out) << path;
    }

    // The descriptors of these rows of windows-caps.txt, one after the other:
    // a device with that many top-level collections.
    std::vector<std::uint8_t> Descriptor(std::uint16_t vendorId, std::uint16_t productId,
                                         const std::vector<PageUsage>& collections) const {
        std::vector<std::uint8_t> bytes;
        for (const auto& c : collections) {
            const auto row = FindRow(file_, vendorId, productId, c.page, c.usage);
            if (!row) {
                ADD_FAILURE() << "windows-caps.txt has no row " << std::hex << vendorId << " " << productId << " "
                              << c.page << " " << c.usage;
                continue;
            }
            bytes.insert(bytes.end(), row->descriptor.begin(), row->descriptor.end());
        }
        return bytes;
    }

    Caps WindowsCaps(std::uint16_t vendorId, std::uint16_t productId, PageUsage c) const {
        const auto row = FindRow(file_, vendorId, productId, c.page, c.usage);
        return row ? Caps(row->caps) : Caps();
    }

    std::string ClassRoot() const { return (root_ / "class").string(); }
    std::string DevRoot() const { return (root_ / "dev").string(); }
    std::string DevNode(unsigned n) const { return DevRoot() + "/hidraw" + std::to_string(n); }

    fs::path root_;
    WindowsCapsFile file_;
};

// The receiver's and the headset's collections, as windows-caps.txt names them.
const std::vector<PageUsage> kReceiver = {
    {0x000C, 0x0001}, {0xFF00, 0x0001}, {0x0001, 0x0002}, {0xFF00, 0x0002}, {0x0001, 0x0080}};
const std::vector<PageUsage> kBluetoothReceiver = {
    {0x000C, 0x0001}, {0xFF00, 0x0001}, {0x0001, 0x0002}, {0xFF00, 0x0002}, {0x0001, 0x0006}};
const std::vector<std::uint8_t> kFeatureOnly = {0x06, 0x00, 0xFF, 0x09, 0x00, 0xA1, 0x01,
                                                0x75, 0x08, 0x95, 0x27, 0xB1, 0x02, 0xC0};

// A tree with every kind of node the listing has to cope with.
class FakeHidrawTree : public FakeHidraw {
protected:
    void SetUp() override {
        FakeHidraw::SetUp();
        if (HasFatalFailure()) return;
        Add({.number = 0, .descriptor = Descriptor(0x17CC, 0x1130, {{0xFF01, 0x0000}})});
        Add({.number = 1,
             .vendorId = 0x046D,
             .productId = 0xC534,
             .bcdDevice = "2901",
             .descriptor = Descriptor(0x046D, 0xC534, kReceiver)});
        Add({.number = 2,
             .vendorId = 0x046D,
             .productId = 0xB010,
             .bus = "0005",
             .bcdDevice = std::nullopt,
             .descriptor = Descriptor(0x046D, 0xB010, kBluetoothReceiver)});
        Add({.number = 10, .productId = 0x1001, .bcdDevice = "0100", .descriptor = kFeatureOnly});
        Add({.number = 3, .descriptor = Descriptor(0x046A, 0x0011, {{0x0001, 0x0006}}), .uevent = false});
        auto truncated = Descriptor(0x045E, 0x02FF, {{0x0001, 0x0005}});
        truncated.resize(20);  // ends inside a 2-byte item
        Add({.number = 4, .descriptor = truncated});
        Add({.number = 5, .descriptor = {}});
        // Not hidraw nodes: never listed.
        fs::create_directories(root_ / "class" / "hidrawX");
        fs::create_directories(root_ / "class" / "event0");
    }
};

struct Listed {
    std::string path;  // below the dev root
    std::optional<std::uint16_t> vendorId, productId, versionNumber, usage;
    const char* detail;  // part of the detail error's text; "" = none
};

TEST_F(FakeHidrawTree, ListsOneInterfacePerTopLevelCollectionInNodeOrder) {
    const std::vector<Listed> expected = {
        {"/hidraw0", 0xF055, 0x1023, 0x0137, 0x0000, ""},
        {"/hidraw1&col01", 0x046D, 0xC534, 0x2901, 0x0001, ""},
        {"/hidraw1&col02", 0x046D, 0xC534, 0x2901, 0x0001, ""},
        {"/hidraw1&col03", 0x046D, 0xC534, 0x2901, 0x0002, ""},
        {"/hidraw1&col04", 0x046D, 0xC534, 0x2901, 0x0002, ""},
        {"/hidraw1&col05", 0x046D, 0xC534, 0x2901, 0x0080, ""},
        // Bluetooth: no USB parent, no bcdDevice, release 0.
        {"/hidraw2&col01", 0x046D, 0xB010, 0x0000, 0x0001, ""},
        {"/hidraw2&col02", 0x046D, 0xB010, 0x0000, 0x0001, ""},
        {"/hidraw2&col03", 0x046D, 0xB010, 0x0000, 0x0002, ""},
        {"/hidraw2&col04", 0x046D, 0xB010, 0x0000, 0x0002, ""},
        {"/hidraw2&col05", 0x046D, 0xB010, 0x0000, 0x0006, ""},
        {"/hidraw3", std::nullopt, std::nullopt, 0x0137, 0x0006, "uevent"},
        {"/hidraw4", 0xF055, 0x1023, 0x0137, 0x0005, "malformed report descriptor: truncated"},
        {"/hidraw5", 0xF055, 0x1023, 0x0137, std::nullopt, "no top-level collection"},
        {"/hidraw10", 0xF055, 0x1001, 0x0100, 0x0000, ""},
    };
    HidrawPlatform hid(ClassRoot(), DevRoot());
    const auto listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& want = expected[i];
        const auto& got = listed[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(got.path, DevRoot() + want.path);
        EXPECT_EQ(got.vendorId, want.vendorId);
        EXPECT_EQ(got.productId, want.productId);
        EXPECT_EQ(got.versionNumber, want.versionNumber);
        EXPECT_EQ(got.usage, want.usage);
        if (*want.detail == '\0') {
            EXPECT_FALSE(got.detailError) << got.detailError->text;
        } else {
            ASSERT_TRUE(got.detailError);
            EXPECT_NE(got.detailError->text.find(want.detail), std::string::npos) << got.detailError->text;
        }
    }
}

// A file that could not be read may be readable a moment later (a node still
// settling, a read cut short): the node is not known by what that listing
// made of it, and the next listing reads it again.
TEST_F(FakeHidraw, ANodeWhoseFilesCouldNotBeReadIsExaminedAgain) {
    const auto descriptor = Descriptor(0x17CC, 0x1130, {{0xFF01, 0x0000}});
    const fs::path hidDevice = AddAt({.number = 0, .descriptor = descriptor, .uevent = false});
    HidrawPlatform hid(ClassRoot(), DevRoot());
    auto listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].vendorId);
    ASSERT_TRUE(listed[0].detailError);

    Write(hidDevice / "uevent", "DRIVER=hid-generic\nHID_ID=0003:0000F055:00001023\nHID_NAME=Fake device\nHID_UNIQ=\n");
    listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].vendorId, 0xF055);
    EXPECT_EQ(listed[0].productId, 0x1023);
    EXPECT_FALSE(listed[0].detailError) << listed[0].detailError->text;
}

TEST_F(FakeHidraw, ListsWhereEachUsbDeviceIsPluggedInAndItsSerial) {
    const std::vector<std::uint8_t> descriptor = Descriptor(0x17CC, 0x1130, {{0xFF01, 0x0000}});
    Add({.number = 1, .descriptor = descriptor, .uniq = "TV-0042"});
    Add({.number = 2, .descriptor = descriptor});
    // A serial is the device's text: what cannot be shown is escaped.
    Add({.number = 3, .descriptor = descriptor, .uniq = "A\x01\\B"});
    // Over Bluetooth the USB device above is the adapter, shared by all.
    Add({.number = 4, .bus = "0005", .descriptor = descriptor, .uniq = "aa:bb:cc:dd:ee:ff"});
    // UTF-8 a terminal draws stays; what it would act on, or what is no
    // UTF-8, does not.
    Add({.number = 5, .descriptor = descriptor, .uniq = "\x1b[2J\xe2\x80\xaeTV-\xc3\xbc\xff"});
    // A virtual device (uhid) may say it is on the USB bus; no USB device
    // is above it, so it is plugged in nowhere.
    Add({.number = 6, .bcdDevice = std::nullopt, .descriptor = descriptor, .uniq = "V-1"});
    struct Identity {
        const char* location;
        const char* serial;
    } expected[] = {{"1-1", "TV-0042"},
                    {"2-1", ""},
                    {"3-1", "A\\x01\\x5CB"},
                    {"", "aa:bb:cc:dd:ee:ff"},
                    {"5-1", "\\x1B[2J\\u202ETV-\xc3\xbc\\xFF"},
                    {"", "V-1"}};
    HidrawPlatform hid(ClassRoot(), DevRoot());
    const auto listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), std::size(expected));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].path);
        EXPECT_EQ(listed[i].location, expected[i].location);
        EXPECT_EQ(listed[i].serial, expected[i].serial);
    }
}

// What the listing says of an interface, all of it, and what its open answers.
struct Seen {
    HidInterfaceInfo info;
    std::optional<HidAttributes> attributes;
    std::optional<HidCaps> caps;
};

bool operator==(const HidAttributes& a, const HidAttributes& b) {
    return a.vendorId == b.vendorId && a.productId == b.productId && a.versionNumber == b.versionNumber;
}

void ExpectSameListing(const HidInterfaceInfo& got, const HidInterfaceInfo& want) {
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.vendorId, want.vendorId);
    EXPECT_EQ(got.productId, want.productId);
    EXPECT_EQ(got.versionNumber, want.versionNumber);
    EXPECT_EQ(got.usage, want.usage);
    EXPECT_EQ(got.location, want.location);
    EXPECT_EQ(got.serial, want.serial);
    EXPECT_EQ(got.detailError.has_value(), want.detailError.has_value());
    if (got.detailError && want.detailError) {
        EXPECT_EQ(got.detailError->text, want.detailError->text);
    }
}

// The device after the change, as a platform that never saw the node before
// lists and opens it: the facts a re-examination must arrive at.
std::vector<Seen> AsFreshlySeen(HidrawPlatform& hid) {
    std::vector<Seen> seen;
    for (const HidInterfaceInfo& info : hid.ListInterfaces()) {
        Seen one{info, {}, {}};
        const HidHandle h = hid.Open(info.path);
        if (IsOpenHandle(h)) {
            HidAttributes a;
            if (hid.GetAttributes(h, a)) one.attributes = a;
            HidCaps c;
            if (hid.GetCaps(h, c)) one.caps = c;
            hid.Close(h);
        }
        seen.push_back(one);
    }
    return seen;
}

void ExpectSame(const std::vector<Seen>& got, const std::vector<Seen>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ExpectSameListing(got[i].info, want[i].info);
        EXPECT_EQ(got[i].attributes.has_value(), want[i].attributes.has_value());
        if (got[i].attributes && want[i].attributes) {
            EXPECT_TRUE(*got[i].attributes == *want[i].attributes);
        }
        EXPECT_EQ(got[i].caps.has_value(), want[i].caps.has_value());
        if (got[i].caps && want[i].caps) {
            EXPECT_EQ(Caps(*got[i].caps), Caps(*want[i].caps));
        }
    }
}

// A platform keeps what it learnt of a node for as long as the node's device
// stays bound; a new binding (the device restarted after its update, another
// device on the reused number) or a node that went away must show at once.
TEST_F(FakeHidraw, BetweenTwoListingsANodeIsSeenAsItIsNow) {
    const auto receiver = Descriptor(0x046D, 0xC534, kReceiver);
    struct Case {
        const char* name;
        std::optional<FakeNode> now;  // none: the node is gone
    };
    const Case cases[] = {
        {"restarted with a new release",
         FakeNode{.bcdDevice = "0144", .descriptor = kFeatureOnly, .uniq = "TV-0042", .hidSequence = 9}},
        {"another device on the number", FakeNode{.vendorId = 0x046D,
                                                  .productId = 0xC534,
                                                  .bcdDevice = "2901",
                                                  .descriptor = receiver,
                                                  .uniq = "RX-1",
                                                  .hidSequence = 9}},
        {"no device now", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "class");
        fs::remove_all(root_ / "devices");
        fs::create_directories(root_ / "class");
        Add({.number = 0, .descriptor = kFeatureOnly, .uniq = "TV-0042"});
        Add({.number = 1, .productId = 0x1001, .descriptor = kFeatureOnly, .uniq = "TV-0043"});
        HidrawPlatform hid(ClassRoot(), DevRoot());
        ASSERT_EQ(hid.ListInterfaces().size(), 2u);
        Unbind(0);
        if (c.now) {
            Add(*c.now);
        } else {
            fs::remove_all(root_ / "class" / "hidraw0");
            fs::remove(DevNode(0));
        }
        const std::vector<Seen> got = AsFreshlySeen(hid);
        HidrawPlatform fresh(ClassRoot(), DevRoot());
        ExpectSame(got, AsFreshlySeen(fresh));
        ASSERT_EQ(got.size(), c.now ? (c.now->vendorId == 0x046D ? 6u : 2u) : 1u);
        if (!c.now) {
            EXPECT_EQ(hid.Open(DevNode(0)), kFailedOpen) << "a node that went away still opens";
            EXPECT_EQ(hid.LastError().kind, ErrorKind::NotFound);
        }
    }
}

// The kernel may unbind a node while we read its files. A FIFO in place of
// the old device's uevent holds the listing inside that read while the test
// changes the node; whatever the listing then says of it must be all of one
// device, the one there now, or nothing when none is.
TEST_F(FakeHidraw, ANodeChangedWhileItIsReadIsReadAgainWhole) {
    for (const bool rebound : {true, false}) {
        SCOPED_TRACE(rebound ? "bound to another device" : "removed");
        fs::remove_all(root_ / "class");
        fs::remove_all(root_ / "devices");
        fs::create_directories(root_ / "class");
        const fs::path old = AddAt({.number = 0, .descriptor = kFeatureOnly, .uniq = "OLD"});
        const std::string oldUevent = "HID_ID=0003:0000F055:00001023\nHID_UNIQ=OLD\n";
        fs::remove(old / "uevent");
        ASSERT_EQ(::mkfifo((old / "uevent").c_str(), 0600), 0) << std::strerror(errno);

        HidrawPlatform hid(ClassRoot(), DevRoot());
        std::thread kernel([&] {
            // Wait for the listing to open the uevent, then change the node
            // under it and let the read finish with the old device's text.
            int fd = -1;
            for (int i = 0; i < 500 && fd < 0; ++i) {
                fd = ::open((old / "uevent").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) std::this_thread::sleep_for(10ms);
            }
            Unbind(0);
            if (rebound) {
                Add({.number = 0,
                     .vendorId = 0x046D,
                     .productId = 0xC534,
                     .bcdDevice = "2901",
                     .descriptor = Descriptor(0x046D, 0xC534, {{0x0001, 0x0006}}),
                     .uniq = "NEW",
                     .hidSequence = 5});
            } else {
                fs::remove_all(root_ / "class" / "hidraw0");
                fs::remove(DevNode(0));
            }
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, oldUevent.data(), oldUevent.size()), static_cast<ssize_t>(oldUevent.size()));
                ::close(fd);
            } else {
                ADD_FAILURE() << "the listing never read the node's uevent";
            }
        });
        const std::vector<Seen> got = AsFreshlySeen(hid);
        kernel.join();
        HidrawPlatform fresh(ClassRoot(), DevRoot());
        const std::vector<Seen> now = AsFreshlySeen(fresh);
        ExpectSame(got, now);
        ASSERT_EQ(now.size(), rebound ? 1u : 0u);
        // And the next listing keeps to it.
        ExpectSame(AsFreshlySeen(hid), now);
    }
}

// Every row of the tree of odd nodes gets the same verdict and the same
// words from the search whether the platform examines the node afresh (its
// first listing) or knows it already (the listings after).
TEST_F(FakeHidrawTree, KnownNodesGetTheVerdictsAndDiagnosticsOfAFreshExamination) {
    // Without the first device the failures come before the one accepted,
    // so the search has something to say.
    fs::remove_all(root_ / "class" / "hidraw0");
    using enum InterfaceVerdict;
    const std::vector<InterfaceVerdict> verdicts = {
        OtherIds,  OtherIds, OtherIds, OtherIds, OtherIds,  // hidraw1: another vendor's receiver
        OtherIds,  OtherIds, OtherIds, OtherIds, OtherIds,  // hidraw2: the same over Bluetooth
        NoDetails,                                          // hidraw3: no uevent
        NoDetails,                                          // hidraw4: a truncated descriptor
        NoDetails,                                          // hidraw5: an empty descriptor
        Accepted,                                           // hidraw10
    };
    constexpr std::uint16_t kVendor = 0xF055;
    HidrawPlatform hid(ClassRoot(), DevRoot());
    std::vector<std::string> firstTexts;
    std::vector<std::string> firstErrors;
    for (int search = 1; search <= 3; ++search) {
        SCOPED_TRACE("search " + std::to_string(search));
        std::vector<InterfaceVerdict> got;
        std::vector<std::string> errors;
        for (const InterfaceSurvey& row : SurveyInterfaces(hid, kVendor)) {
            got.push_back(row.verdict);
            errors.push_back(row.error.text);
        }
        EXPECT_EQ(got, verdicts);
        MemorySink sink;
        CHID chid(hid, sink, kVendor);
        ASSERT_TRUE(chid.FindDevice());
        EXPECT_EQ(chid.connection.device.path, DevNode(10));
        EXPECT_EQ(chid.connection.releaseNumber, 0x0100);
        hid.Close(chid.connection.controlHandle);
        hid.Close(chid.connection.readHandle);
        if (search == 1) {
            firstTexts = sink.Texts();
            firstErrors = errors;
            EXPECT_EQ(firstTexts.size(), 3u) << ::testing::PrintToString(firstTexts);
            continue;
        }
        EXPECT_EQ(sink.Texts(), firstTexts);
        EXPECT_EQ(errors, firstErrors);
    }
}

TEST_F(FakeHidrawTree, OpenedCollectionsAnswerWithTheLengthsWindowsGaveThem) {
    struct Expected {
        std::string path;
        HidAttributes attributes;
        Caps caps;
    };
    std::vector<Expected> expected;
    for (std::size_t i = 0; i < kReceiver.size(); ++i) {
        expected.push_back({"/hidraw1&col0" + std::to_string(i + 1),
                            {0x046D, 0xC534, 0x2901},
                            WindowsCaps(0x046D, 0xC534, kReceiver[i])});
    }
    for (std::size_t i = 0; i < kBluetoothReceiver.size(); ++i) {
        expected.push_back({"/hidraw2&col0" + std::to_string(i + 1),
                            {0x046D, 0xB010, 0},
                            WindowsCaps(0x046D, 0xB010, kBluetoothReceiver[i])});
    }
    expected.push_back({"/hidraw0", {0xF055, 0x1023, 0x0137}, WindowsCaps(0x17CC, 0x1130, {0xFF01, 0})});
    expected.push_back({"/hidraw10", {0xF055, 0x1001, 0x0100}, Caps(0xFF00, 0, 0, 0, 40)});

    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    for (const auto& want : expected) {
        SCOPED_TRACE(want.path);
        const HidHandle h = hid.Open(DevRoot() + want.path);
        ASSERT_TRUE(IsOpenHandle(h)) << hid.LastError().text;
        HidAttributes attributes;
        ASSERT_TRUE(hid.GetAttributes(h, attributes));
        EXPECT_EQ(attributes.vendorId, want.attributes.vendorId);
        EXPECT_EQ(attributes.productId, want.attributes.productId);
        EXPECT_EQ(attributes.versionNumber, want.attributes.versionNumber);
        HidCaps caps;
        ASSERT_TRUE(hid.GetCaps(h, caps));
        EXPECT_EQ(Caps(caps), want.caps);
        hid.Close(h);
    }
}

// What could not be read at listing time is refused when asked for after
// the open, with the reason; what could be read is still given.
TEST_F(FakeHidrawTree, OpenedNodesWithMissingDetailsSayWhatIsMissing) {
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    struct Case {
        std::string path;
        const char* attributesError;  // part of GetAttributes' error text; "" = known
        const char* capsError;        // part of GetCaps' error text; "" = known
    };
    const Case cases[] = {
        {"/hidraw3", "cannot read uevent", ""},
        {"/hidraw4", "", "malformed report descriptor"},
        {"/hidraw5", "", "no top-level collection"},
    };
    const auto expectAnswer = [&](bool answered, const char* error) {
        if (*error == '\0') {
            EXPECT_TRUE(answered) << hid.LastError().text;
            return;
        }
        EXPECT_FALSE(answered);
        EXPECT_EQ(hid.LastError().kind, ErrorKind::Other);
        EXPECT_NE(hid.LastError().text.find(error), std::string::npos) << hid.LastError().text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HidHandle h = hid.Open(DevRoot() + c.path);
        ASSERT_TRUE(IsOpenHandle(h)) << hid.LastError().text;
        HidAttributes attributes;
        expectAnswer(hid.GetAttributes(h, attributes), c.attributesError);
        HidCaps caps;
        expectAnswer(hid.GetCaps(h, caps), c.capsError);
        hid.Close(h);
    }
}

TEST_F(FakeHidrawTree, OpenFailsForPathsWithoutANode) {
    fs::remove(DevNode(0));
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const std::string paths[] = {
        DevNode(0),             // listed, but the node is gone
        DevNode(99),            // never listed
        DevNode(1),             // node of several collections: only &colNN paths
        DevNode(1) + "&col06",  // no such collection
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(hid.Open(path), kFailedOpen);
        const SystemError error = hid.LastError();
        EXPECT_EQ(error.kind, ErrorKind::NotFound);
        EXPECT_EQ(error.text, std::strerror(ENOENT));
    }
}

TEST_F(FakeHidraw, OpenOfANodeThisUserMayNotOpenIsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
    Add({.number = 0, .descriptor = kFeatureOnly});
    ASSERT_EQ(::chmod(DevNode(0).c_str(), 0), 0);
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    EXPECT_EQ(hid.Open(DevNode(0)), kFailedOpen);
    EXPECT_EQ(hid.LastError().kind, ErrorKind::AccessDenied);
    EXPECT_EQ(hid.LastError().text, std::strerror(EACCES));
}

// The search may hold a path from a listing made before the device came.
TEST_F(FakeHidraw, OpenListsAgainForAPathItHasNotSeen) {
    HidrawPlatform hid(ClassRoot(), DevRoot());
    EXPECT_TRUE(hid.ListInterfaces().empty());
    Add({.number = 7, .descriptor = kFeatureOnly});
    const HidHandle h = hid.Open(DevNode(7));
    ASSERT_TRUE(IsOpenHandle(h)) << hid.LastError().text;
    HidCaps caps;
    ASSERT_TRUE(hid.GetCaps(h, caps));
    EXPECT_EQ(caps.featureReportByteLength, 40);
}

// Between the listing and the open the device may leave and another take its
// node number: the node is then someone else's, and the one listed is gone.
TEST_F(FakeHidraw, OpenPassesOverANodeThatIsNowAnotherDevice) {
    struct Case {
        const char* name;
        std::uint16_t vendorId, productId;  // what the open node says it is
        bool uevent;                        // the listing knew vendor and product
        bool opens;
    } const cases[] = {
        {"the device listed", 0xF055, 0x1023, true, true},
        {"another vendor", 0x046D, 0x1023, true, false},
        {"another product", 0xF055, 0x1001, true, false},
        {"a listing that could not tell", 0x046D, 0xC534, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "class");
        fs::remove_all(root_ / "devices");
        fs::create_directories(root_ / "class");
        Add({.number = 0, .descriptor = kFeatureOnly, .uevent = c.uevent});
        HidrawPlatform hid(ClassRoot(), DevRoot());
        hid.ListInterfaces();
        NodeAnswers(0, c.vendorId, c.productId);
        const HidHandle h = hid.Open(DevNode(0));
        EXPECT_EQ(IsOpenHandle(h), c.opens);
        if (c.opens) {
            hid.Close(h);
            continue;
        }
        EXPECT_EQ(h, kFailedOpen);
        EXPECT_EQ(hid.LastError().kind, ErrorKind::NotFound);
        char text[80];
        std::snprintf(text, sizeof text, "hidraw0 now belongs to another device, %04x:%04x (listed as f055:1023)",
                      c.vendorId, c.productId);
        EXPECT_EQ(hid.LastError().text, text);
    }
}

TEST_F(FakeHidraw, NoClassDirectoryListsNothing) {
    HidrawPlatform hid((root_ / "absent").string(), DevRoot());
    EXPECT_TRUE(hid.ListInterfaces().empty());
}

TEST_F(FakeHidraw, EveryOpenGetsItsOwnHandle) {
    Add({.number = 0, .descriptor = kFeatureOnly});
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle a = hid.Open(DevNode(0));
    const HidHandle b = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(a));
    ASSERT_TRUE(IsOpenHandle(b));
    EXPECT_NE(a, b);
    hid.Close(a);
    HidAttributes attributes;
    EXPECT_TRUE(hid.GetAttributes(b, attributes));
    EXPECT_FALSE(hid.GetAttributes(a, attributes));
    const HidHandle c = hid.Open(DevNode(0));
    EXPECT_NE(c, a) << "a closed handle's number came back";
}

// A regular file opens like a node, but every hidraw ioctl fails on it.
TEST_F(FakeHidraw, FailedFeatureCallsReportTheSystemError) {
    Add({.number = 0, .descriptor = kFeatureOnly});
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle h = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(h));

    std::array<std::uint8_t, 40> report{};
    report[1] = 0x82;
    EXPECT_FALSE(hid.SetFeature(h, report.data(), report.size()));
    EXPECT_EQ(hid.LastError().kind, ErrorKind::Other);
    EXPECT_EQ(hid.LastError().text, std::strerror(ENOTTY));

    std::array<std::uint8_t, 40> buffer;
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto before = buffer;
    EXPECT_FALSE(hid.GetFeature(h, buffer.data(), buffer.size()));
    EXPECT_EQ(hid.LastError().text, std::strerror(ENOTTY));
    EXPECT_EQ(buffer, before) << "a failed get changed the caller's buffer";
}

struct FeatureCase {
    const char* name;
    bool get;          // GetFeature, else SetFeature
    int errnoValue;    // set: the kernel fails the call with it
    int moved;         // otherwise the kernel answers this many bytes
    bool scribble;     // the kernel writes into the buffer before it answers
    ErrorKind kind;    // the last error after a failure
    std::string text;  // its text; empty: the system's words for errnoValue
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

class ScriptedFeatures : public FakeHidraw, public ::testing::WithParamInterface<FeatureCase> {
protected:
    void TearDown() override {
        {
            std::lock_guard lock(g_scriptMutex);
            g_script.reset();
        }
        FakeHidraw::TearDown();
    }
};

// The measured kernel: a 40-byte get returns 40 with byte 0 still the report
// ID and the device's 39 bytes from byte 1; a gone device fails with ENODEV.
// A device that answers fewer bytes has not answered.
TEST_P(ScriptedFeatures, PassTheReportAndKeepTheCallersBufferOnFailure) {
    const FeatureCase& c = GetParam();
    Add({.number = 0, .descriptor = kFeatureOnly});
    constexpr std::size_t kLength = 40;
    std::vector<std::uint8_t> seen;
    unsigned long seenRequest = 0;
    {
        std::lock_guard lock(g_scriptMutex);
        g_script = ScriptedIoctl{fs::canonical(DevNode(0)).string(), [&](unsigned long request, std::uint8_t* buffer) {
                                     seenRequest = request;
                                     seen.assign(buffer, buffer + kLength);
                                     if (c.scribble) {
                                         for (std::size_t i = 1; i < kLength; ++i) {
                                             buffer[i] = static_cast<std::uint8_t>(0xC0 + i);
                                         }
                                     }
                                     if (c.errnoValue != 0) {
                                         errno = c.errnoValue;
                                         return -1;
                                     }
                                     return c.moved;
                                 }};
    }
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle h = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(h));

    std::array<std::uint8_t, kLength> buffer{};
    buffer[1] = 0x02;  // the commit's request: echo and status where a reply has them
    buffer[2] = 0x00;
    const auto before = buffer;
    const bool ok =
        c.get ? hid.GetFeature(h, buffer.data(), buffer.size()) : hid.SetFeature(h, buffer.data(), buffer.size());

    EXPECT_EQ(seenRequest, c.get ? HIDIOCGFEATURE(kLength) : HIDIOCSFEATURE(kLength));
    EXPECT_EQ(seen, std::vector<std::uint8_t>(before.begin(), before.end()))
        << "the kernel did not get the caller's report";
    EXPECT_EQ(ok, c.kind == ErrorKind::None);
    if (ok && c.get && c.scribble) {
        EXPECT_EQ(buffer[0], 0);
        for (std::size_t i = 1; i < kLength; ++i) {
            EXPECT_EQ(buffer[i], 0xC0 + i) << "byte " << i;
        }
    } else {
        EXPECT_EQ(buffer, before) << "the caller's buffer changed";
    }
    if (!ok) {
        EXPECT_EQ(hid.LastError().kind, c.kind);
        EXPECT_EQ(hid.LastError().text, c.text.empty() ? std::strerror(c.errnoValue) : c.text);
    }
}

const FeatureCase kFeatureCases[] = {
    {"GetFillsFromByteOne", true, 0, 40, true, ErrorKind::None, ""},
    {"GetWrittenThenFailedLeavesBuffer", true, EIO, 0, true, ErrorKind::DeviceGone, ""},
    {"GetOnGoneDevice", true, ENODEV, 0, false, ErrorKind::DeviceGone, ""},
    {"GetRefusedByDevice", true, EPIPE, 0, true, ErrorKind::Other, ""},
    // The report ID byte and two of the device's: the rest would be the
    // request's bytes taken for the reply.
    {"GetShortReply", true, 0, 3, true, ErrorKind::Other, "short transfer: 3 of 40 bytes"},
    {"GetEmptyReply", true, 0, 1, false, ErrorKind::Other, "short transfer: 1 of 40 bytes"},
    {"GetNothing", true, 0, 0, false, ErrorKind::Other, "short transfer: 0 of 40 bytes"},
    {"SetSendsTheReport", false, 0, 40, false, ErrorKind::None, ""},
    {"SetOnGoneDevice", false, ENODEV, 0, false, ErrorKind::DeviceGone, ""},
    {"SetRefusedByDevice", false, EPIPE, 0, false, ErrorKind::Other, ""},
    {"SetShort", false, 0, 39, false, ErrorKind::Other, "short transfer: 39 of 40 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Feature, ScriptedFeatures, ::testing::ValuesIn(kFeatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeHidraw, HandlesNotOpenAreRefusedWithoutTouchingAnything) {
    Add({.number = 0, .descriptor = kFeatureOnly});
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle closed = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(closed));
    hid.Close(closed);

    for (const HidHandle h : {kNoHandle, kFailedOpen, closed, HidHandle{4242}}) {
        SCOPED_TRACE("handle " + std::to_string(h));
        const auto expectBadHandle = [&](bool result) {
            EXPECT_FALSE(result);
            EXPECT_EQ(hid.LastError().kind, ErrorKind::BadHandle);
        };
        HidAttributes attributes;
        expectBadHandle(hid.GetAttributes(h, attributes));
        HidCaps caps;
        expectBadHandle(hid.GetCaps(h, caps));
        std::array<std::uint8_t, 40> buffer;
        buffer.fill(0x5A);
        expectBadHandle(hid.SetFeature(h, buffer.data(), buffer.size()));
        expectBadHandle(hid.GetFeature(h, buffer.data(), buffer.size()));
        EXPECT_EQ(buffer[0], 0x5A);
        EXPECT_EQ(buffer[39], 0x5A);
        std::size_t n = 99;
        expectBadHandle(hid.Read(h, buffer.data(), buffer.size(), n));
        EXPECT_EQ(n, 0u);
        hid.Close(h);
        EXPECT_EQ(hid.LastError().kind, ErrorKind::BadHandle);
    }
}

// A node that ends its stream is a device gone; taking the end as an empty
// report would have the connection monitor spin instead of ending.
TEST_F(FakeHidraw, ReadGivesTheBytesThenTheDeviceIsGoneAtTheEnd) {
    Add({.number = 0, .descriptor = kFeatureOnly});
    Write(DevNode(0), "report");
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle h = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(h));
    std::array<std::uint8_t, 65> buffer{};
    std::size_t n = 0;
    ASSERT_TRUE(hid.Read(h, buffer.data(), buffer.size(), n));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)), "report");
    EXPECT_FALSE(hid.Read(h, buffer.data(), buffer.size(), n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(hid.LastError().kind, ErrorKind::DeviceGone);
}

// The connection monitor blocks in Read while the UI thread lists, opens,
// exchanges feature reports and closes. A FIFO stands in for the node so
// the read really blocks until the test writes to it.
TEST_F(FakeHidraw, ABlockedReadHoldsUpNoOtherCall) {
    Add({.number = 0, .descriptor = kFeatureOnly});
    Add({.number = 1, .descriptor = kFeatureOnly});
    fs::remove(DevNode(0));
    ASSERT_EQ(::mkfifo(DevNode(0).c_str(), 0600), 0) << std::strerror(errno);

    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle monitored = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(monitored)) << hid.LastError().text;

    auto reader = std::async(std::launch::async, [&] {
        std::array<std::uint8_t, 16> buffer{};
        std::size_t n = 0;
        const bool ok = hid.Read(monitored, buffer.data(), buffer.size(), n);
        return ok ? std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)) : "failed";
    });
    std::this_thread::sleep_for(50ms);  // let the reader reach read()
    ASSERT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the read did not block";

    auto ui = std::async(std::launch::async, [&] {
        hid.ListInterfaces();
        const HidHandle other = hid.Open(DevNode(1));
        std::array<std::uint8_t, 40> report{};
        const bool featureFailed = !hid.GetFeature(other, report.data(), report.size());
        hid.Close(other);
        // Closing the handle being read must not wait for the read either.
        hid.Close(monitored);
        return IsOpenHandle(other) && featureFailed;
    });
    const bool uiDone = ui.wait_for(5s) == std::future_status::ready;

    // Release the reader whatever happened, so that no future blocks forever.
    const int writer = ::open(DevNode(0).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, "input", 5), 5);
    ::close(writer);

    ASSERT_TRUE(uiDone) << "calls on other handles waited for the blocked read";
    EXPECT_TRUE(ui.get());
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    // The read that was under way when its handle closed still ends cleanly.
    EXPECT_EQ(reader.get(), "input");
    std::array<std::uint8_t, 16> buffer{};
    std::size_t n = 0;
    EXPECT_FALSE(hid.Read(monitored, buffer.data(), buffer.size(), n));
    EXPECT_EQ(hid.LastError().kind, ErrorKind::BadHandle);
}

// A read blocks in the kernel until the device sends or goes, and closing
// the fd does not end it; WakeRead must, or the connection monitor's thread
// could never be joined with the device still plugged in. A FIFO stands in
// for the node so that the read really blocks.
enum class WakeStep { BeforeTheRead, WhileBlocked, AfterTheClose };

class BlockedHidrawRead : public FakeHidraw, public ::testing::WithParamInterface<WakeStep> {};

TEST_P(BlockedHidrawRead, IsWokenAndItsThreadJoined) {
    const WakeStep step = GetParam();
    Add({.number = 0, .descriptor = kFeatureOnly});
    fs::remove(DevNode(0));
    ASSERT_EQ(::mkfifo(DevNode(0).c_str(), 0600), 0) << std::strerror(errno);
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.ListInterfaces();
    const HidHandle monitored = hid.Open(DevNode(0));
    const HidHandle other = hid.Open(DevNode(0));
    ASSERT_TRUE(IsOpenHandle(monitored)) << hid.LastError().text;
    ASSERT_TRUE(IsOpenHandle(other)) << hid.LastError().text;

    if (step == WakeStep::BeforeTheRead) hid.WakeRead(monitored);
    auto reader = std::async(std::launch::async, [&] {
        std::array<std::uint8_t, 16> buffer{};
        std::size_t n = 0;
        const bool ok = hid.Read(monitored, buffer.data(), buffer.size(), n);
        return ok ? std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)) : "failed";
    });
    // Whatever happens below, the FIFO's writer ends a read left blocked,
    // so that a failure fails the test rather than hanging it.
    const auto release = [&] {
        const int writer = ::open(DevNode(0).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            (void)!::write(writer, "input", 5);
            ::close(writer);
        }
    };
    if (step != WakeStep::BeforeTheRead) {
        std::this_thread::sleep_for(50ms);  // let the reader reach its wait
        ASSERT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the read did not block";
        // Another handle's wake is not this read's.
        hid.WakeRead(other);
        std::this_thread::sleep_for(20ms);
        if (reader.wait_for(0s) != std::future_status::timeout) {
            ADD_FAILURE() << "waking another handle ended this read";
        }
        if (step == WakeStep::AfterTheClose) hid.Close(monitored);
        hid.WakeRead(monitored);
    }
    if (reader.wait_for(5s) != std::future_status::ready) release();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "failed");

    std::array<std::uint8_t, 16> buffer{};
    std::size_t n = 0;
    if (step != WakeStep::AfterTheClose) {
        // The handle stays open, and its reads stay woken.
        HidAttributes attributes;
        EXPECT_TRUE(hid.GetAttributes(monitored, attributes)) << hid.LastError().text;
        EXPECT_FALSE(hid.Read(monitored, buffer.data(), buffer.size(), n));
        EXPECT_NE(hid.LastError().kind, ErrorKind::BadHandle);
    }
    // A handle never woken still reads what the device sends.
    const HidHandle fresh = hid.Open(DevNode(0));
    release();
    EXPECT_TRUE(hid.Read(fresh, buffer.data(), buffer.size(), n)) << hid.LastError().text;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(n)), "input");
}

INSTANTIATE_TEST_SUITE_P(Steps, BlockedHidrawRead,
                         ::testing::Values(WakeStep::BeforeTheRead, WakeStep::WhileBlocked, WakeStep::AfterTheClose),
                         [](const auto& info) {
                             switch (info.param) {
                                 case WakeStep::BeforeTheRead: return "BeforeTheRead";
                                 case WakeStep::WhileBlocked: return "WhileBlocked";
                                 case WakeStep::AfterTheClose: return "AfterTheClose";
                             }
                             return "";
                         });

// What a call read of the fake tree: the paths it opened, listed or whose
// link it read.
template <typename Call>
std::vector<std::string> TouchedBy(const fs::path& root, Call call) {
    {
        std::lock_guard lock(g_touchMutex);
        g_watchedRoot = root.string();
        g_touched.clear();
    }
    g_counting = true;
    call();
    g_counting = false;
    std::lock_guard lock(g_touchMutex);
    return std::exchange(g_touched, {});
}

std::vector<std::string> Paths(const std::vector<HidInterfaceInfo>& listed) {
    std::vector<std::string> paths;
    for (const auto& info : listed) paths.push_back(info.path);
    return paths;
}

class WatchedHidraw : public FakeHidraw {
protected:
    void SetUp() override {
        FakeHidraw::SetUp();
        if (HasFatalFailure()) return;
        Add({.number = 0, .descriptor = kFeatureOnly, .uniq = "TV-0042"});
        Add({.number = 1, .productId = 0x1001, .descriptor = kFeatureOnly, .uniq = "TV-0043"});
    }

    // On a clock that stands still unless a test moves it, the safety look
    // never stands in for an event the test expects.
    WatchOptions Watch() { return {.safetyLookMs = 3000, .unsettledRetryMs = 250, .clock = &clock_}; }

    VirtualClock clock_;
};

// Between two listings with nothing heard the search's ticks cost nothing:
// the platform reads no file of the tree, lists no directory, reads no link,
// and says nothing changed, whatever else goes on in /dev.
TEST_F(WatchedHidraw, AListingWithNothingHeardReadsNothing) {
    struct Step {
        const char* name;
        std::function<void(HidrawPlatform&)> act;
    };
    const Step steps[] = {
        {"nothing at all", [](HidrawPlatform&) {}},
        {"the search opens and closes a node",
         [this](HidrawPlatform& hid) {
             const HidHandle h = hid.Open(DevNode(0));
             ASSERT_TRUE(IsOpenHandle(h)) << hid.LastError().text;
             hid.Close(h);
         }},
        {"another device's node comes, changes and goes",
         [this](HidrawPlatform&) {
             Write(root_ / "dev" / "ttyS9", "");
             ASSERT_EQ(::chmod((root_ / "dev" / "ttyS9").c_str(), 0660), 0);
             fs::remove(root_ / "dev" / "ttyS9");
         }},
    };
    HidrawPlatform hid(ClassRoot(), DevRoot(), Watch());
    PlatformDecorator decorated(hid);
    const auto first = Paths(hid.ListInterfaces());
    ASSERT_EQ(first.size(), 2u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t seen = decorated.Changes();
        step.act(hid);
        EXPECT_EQ(decorated.Changes(), seen) << "nothing of ours changed, yet the platform says something did";
        std::vector<std::string> listed;
        const auto touched = TouchedBy(root_, [&] { listed = Paths(decorated.ListInterfaces()); });
        EXPECT_EQ(listed, first);
        EXPECT_TRUE(touched.empty()) << ::testing::PrintToString(touched);
    }
}

// Each thing the system tells of moves the count, wakes a waiter, and the
// next listing shows the tree as it is now: as a platform that never saw it
// lists and opens it.
TEST_F(WatchedHidraw, WhatTheSystemTellsOfShowsAtTheNextListing) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::size_t interfaces;  // listed afterwards
    };
    const Case cases[] = {
        {"a device arrives",
         [this] { Add({.number = 2, .productId = 0x1002, .descriptor = kFeatureOnly, .uniq = "TV-0044"}); }, 3},
        {"a device is removed",
         [this] {
             Unbind(1);
             fs::remove_all(root_ / "class" / "hidraw1");
         },
         1},
        {"the node is bound to another device",
         [this] {
             Unbind(0);
             Add({.number = 0,
                  .vendorId = 0x046D,
                  .productId = 0xC534,
                  .bcdDevice = "2901",
                  .descriptor = Descriptor(0x046D, 0xC534, kReceiver),
                  .uniq = "RX-1",
                  .hidSequence = 9});
         },
         6},
        {"the device leaves and comes back with a new release before anyone looks",
         [this] {
             Unbind(0);
             fs::remove_all(root_ / "class" / "hidraw0");
             Add({.number = 0, .bcdDevice = "0144", .descriptor = kFeatureOnly, .uniq = "TV-0042", .hidSequence = 7});
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "class");
        fs::remove_all(root_ / "devices");
        fs::remove_all(root_ / "dev");
        fs::create_directories(root_ / "class");
        fs::create_directories(root_ / "dev");
        Add({.number = 0, .descriptor = kFeatureOnly, .uniq = "TV-0042"});
        Add({.number = 1, .productId = 0x1001, .descriptor = kFeatureOnly, .uniq = "TV-0043"});
        HidrawPlatform hid(ClassRoot(), DevRoot(), Watch());
        ASSERT_EQ(hid.ListInterfaces().size(), 2u);
        const std::uint64_t seen = hid.Changes();
        auto waiter = std::async(std::launch::async, [&] { return hid.WaitForChanges(seen, 10s); });
        c.change();
        // Asked at once, while the waiter may still sleep: whoever takes the
        // event in, the waiter must hear of it.
        EXPECT_NE(hid.Changes(), seen);
        EXPECT_NE(waiter.get(), seen) << "the waiter was not told";
        const std::vector<Seen> got = AsFreshlySeen(hid);
        HidrawPlatform fresh(ClassRoot(), DevRoot());
        ExpectSame(got, AsFreshlySeen(fresh));
        EXPECT_EQ(got.size(), c.interfaces);
    }
}

// udev gives a node its owner and mode only after the kernel made it: the
// node's listing stays as it was, but the search must be told to try the
// open again.
TEST_F(WatchedHidraw, PermissionsThatArriveAfterTheNodeMoveTheCount) {
    constexpr std::uint16_t kVendor = 0xF055;
    HidrawPlatform hid(ClassRoot(), DevRoot(), Watch());
    Add({.number = 2, .productId = 0x1002, .descriptor = kFeatureOnly});
    ASSERT_EQ(::chmod(DevNode(2).c_str(), 0), 0);
    hid.ListInterfaces();
    const bool root = ::geteuid() == 0;  // root opens the node whatever its mode
    const auto row = [&] {
        for (const InterfaceSurvey& r : SurveyInterfaces(hid, kVendor)) {
            if (r.info.path == DevNode(2)) return r.verdict;
        }
        return InterfaceVerdict::OtherIds;
    };
    if (!root) {
        EXPECT_EQ(row(), InterfaceVerdict::CannotOpen);
    }
    const std::uint64_t seen = hid.Changes();
    auto waiter = std::async(std::launch::async, [&] { return hid.WaitForChanges(seen, 10s); });
    ASSERT_EQ(::chmod(DevNode(2).c_str(), 0660), 0);
    EXPECT_NE(waiter.get(), seen) << "the waiter was not told of the permissions";
    // hidraw0 comes first and is the one a search takes.
    EXPECT_EQ(row(), InterfaceVerdict::UsableNotChosen);
}

// An event the system did not give (here a device link moved where nothing
// watches) is caught by the safety look; a node whose files could not be read
// is looked at again soon, without any event.
TEST_F(WatchedHidraw, WhatNoEventToldIsFoundByTheSlowLook) {
    VirtualClock& clock = clock_;
    HidrawPlatform hid(ClassRoot(), DevRoot(), Watch());
    ASSERT_EQ(hid.ListInterfaces().size(), 2u);
    std::uint64_t seen = hid.Changes();

    // The kernel bound another device under hidraw0 and no event said so.
    const auto rebindUnheard = [&](unsigned sequence, bool uevent) {
        const fs::path other = root_ / "devices" / "usb9" / "9-1";
        const fs::path otherHid = other / "9-1:1.0" / ("0003:F055:1002.000" + std::to_string(sequence));
        fs::create_directories(otherHid);
        if (uevent) Write(otherHid / "uevent", "HID_ID=0003:0000F055:00001002\nHID_UNIQ=TV-0099\n");
        Write(otherHid / "report_descriptor", std::string(kFeatureOnly.begin(), kFeatureOnly.end()));
        Write(other / "bcdDevice", "0200\n");
        const fs::path dir = root_ / "class" / "hidraw0";
        fs::create_directory_symlink(otherHid, dir / "device.new");
        fs::rename(dir / "device.new", dir / "device");
        return otherHid;
    };
    rebindUnheard(1, true);
    clock.AdvanceTo(2999);
    EXPECT_EQ(hid.Changes(), seen) << "looked before the safety look was due";
    EXPECT_EQ(hid.ListInterfaces()[0].productId, 0x1023) << "listed anew with nothing heard";
    clock.AdvanceTo(3000);
    EXPECT_NE(hid.Changes(), seen);
    auto listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].productId, 0x1002);
    EXPECT_EQ(listed[0].versionNumber, 0x0200);
    EXPECT_EQ(listed[0].serial, "TV-0099");

    // Bound again, to a device whose uevent cannot be read yet: the count
    // moves once the retry is due, and every listing looks until it is read.
    const fs::path unreadable = rebindUnheard(2, false);
    clock.AdvanceTo(6000);  // the next safety look
    listed = hid.ListInterfaces();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].vendorId);
    seen = hid.Changes();
    clock.AdvanceTo(6250);
    EXPECT_NE(hid.Changes(), seen) << "a node that could not be read is not looked at again";
    Write(unreadable / "uevent", "HID_ID=0003:0000F055:00001002\nHID_UNIQ=TV-0099\n");
    EXPECT_EQ(hid.ListInterfaces()[0].vendorId, 0xF055);
}

// The safety look every few seconds costs a machine with many HID devices
// only the two directories when nothing moved: it tells of no change, so no
// search lists again, and where inode numbers name one entry alone (sysfs)
// it reads no node's device link either.
TEST_F(WatchedHidraw, ASafetyLookThatFindsTheDirectoriesAsListedTellsOfNothing) {
    struct Case {
        const char* name;
        bool unique;
        std::size_t linksRead;
    };
    const Case cases[] = {{"inode numbers name one entry alone", true, 0}, {"numbers may be given again", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        HidrawPlatform hid(
            ClassRoot(), DevRoot(),
            {.safetyLookMs = 3000, .unsettledRetryMs = 250, .clock = &clock, .entryNumbersUnique = c.unique});
        ASSERT_EQ(hid.ListInterfaces().size(), 2u);
        const std::uint64_t seen = hid.Changes();
        clock.AdvanceTo(3000);
        std::uint64_t now = 0;
        const auto touched = TouchedBy(root_, [&] { now = hid.Changes(); });
        EXPECT_EQ(now, seen) << "nothing moved, yet the safety look told of a change";
        std::size_t directories = 0;
        std::size_t links = 0;
        for (const std::string& path : touched) {
            if (path == ClassRoot() || path == DevRoot()) {
                ++directories;
            } else if (path.ends_with("/device")) {
                ++links;
            } else {
                ADD_FAILURE() << "the safety look read " << path;
            }
        }
        EXPECT_EQ(directories, 2u);
        EXPECT_EQ(links, c.linksRead);
        EXPECT_TRUE(TouchedBy(root_, [&] { hid.ListInterfaces(); }).empty());
        // The next one is due a whole period later.
        clock.AdvanceTo(5999);
        EXPECT_TRUE(TouchedBy(root_, [&] { hid.Changes(); }).empty());
    }
}

// Where inode numbers name one entry alone, a node that keeps its class
// entry is not read again; the kernel makes the entry anew for every device
// it binds to the node, and a new entry is examined afresh, whether an
// event told of it or only the safety look found it (here the class
// directory is another one behind the same path, where no watch hears).
TEST_F(WatchedHidraw, WhereNumbersAreUniqueAnEntryMadeAnewIsExaminedAfresh) {
    const FakeNode other{.vendorId = 0x046D,
                         .productId = 0xC534,
                         .bcdDevice = "2901",
                         .descriptor = Descriptor(0x046D, 0xC534, {{0x0001, 0x0006}}),
                         .uniq = "RX-1",
                         .hidSequence = 9};
    const fs::path classes = root_ / "class";
    const fs::path seenClasses = root_ / "class-seen";
    const fs::path classLink = root_ / "class-link";
    for (const bool heard : {true, false}) {
        SCOPED_TRACE(heard ? "an event tells of it" : "no event tells of it");
        fs::remove_all(classes);
        fs::remove_all(seenClasses);
        fs::remove(classLink);
        fs::remove_all(root_ / "devices");
        fs::create_directories(classes);
        Add({.number = 0, .descriptor = kFeatureOnly, .uniq = "TV-0042"});
        Add({.number = 1, .productId = 0x1001, .descriptor = kFeatureOnly, .uniq = "TV-0043"});
        std::string classRoot = ClassRoot();
        if (!heard) {
            fs::rename(classes, seenClasses);
            fs::create_directory_symlink(seenClasses, classLink);
            classRoot = classLink.string();
        }
        VirtualClock clock;
        HidrawPlatform hid(
            classRoot, DevRoot(),
            {.safetyLookMs = 3000, .unsettledRetryMs = 250, .clock = &clock, .entryNumbersUnique = true});
        ASSERT_EQ(hid.ListInterfaces().size(), 2u);
        const std::uint64_t seen = hid.Changes();
        if (heard) {
            // The new entry is made while the old one still holds its number.
            Unbind(0);
            fs::rename(classes / "hidraw0", classes / "hidraw0.old");
            Add(other);
            fs::remove_all(classes / "hidraw0.old");
        } else {
            fs::create_directories(classes);
            Add(other);
            Add({.number = 1, .productId = 0x1001, .descriptor = kFeatureOnly, .uniq = "TV-0043"});
            fs::create_directory_symlink(classes, root_ / "class-link.new");
            fs::rename(root_ / "class-link.new", classLink);
            EXPECT_EQ(hid.Changes(), seen) << "an event was heard after all";
            clock.AdvanceTo(3000);
        }
        EXPECT_NE(hid.Changes(), seen);
        std::vector<Seen> got;
        const auto touched = TouchedBy(root_, [&] { got = AsFreshlySeen(hid); });
        HidrawPlatform fresh(classRoot, DevRoot());
        ExpectSame(got, AsFreshlySeen(fresh));
        EXPECT_EQ(got.size(), 2u);
        if (heard) {
            for (const std::string& path : touched) {
                EXPECT_EQ(path.find("hidraw1/device"), std::string::npos) << "read again: " << path;
            }
        }
    }
}

// The kernel takes a device's node out of /dev before its class entry, and
// a real sysfs tells inotify nothing of the class entry: a listing that
// still shows the entry without its node is looked at again soon, so the
// device is seen gone without waiting for the safety look.
TEST_F(WatchedHidraw, AClassEntryWithoutItsNodeIsLookedAtAgainSoon) {
    VirtualClock clock;
    HidrawPlatform hid(ClassRoot(), DevRoot(), {.safetyLookMs = 3000, .unsettledRetryMs = 250, .clock = &clock});
    ASSERT_EQ(hid.ListInterfaces().size(), 2u);
    fs::remove(DevNode(1));
    ASSERT_EQ(hid.ListInterfaces().size(), 2u) << "the class entry is still there";
    const std::uint64_t seen = hid.Changes();
    clock.AdvanceTo(249);
    EXPECT_EQ(hid.Changes(), seen);
    clock.AdvanceTo(250);
    EXPECT_NE(hid.Changes(), seen) << "a node gone from /dev is trusted to last until the safety look";
}

// A thread that waits for changes can always be joined: woken while it
// waits, or told before it begins; and without a change it comes back at its
// timeout saying nothing changed.
TEST_F(WatchedHidraw, AWaitForChangesIsWokenAndJoined) {
    HidrawPlatform hid(ClassRoot(), DevRoot(), Watch());
    hid.ListInterfaces();
    const std::uint64_t seen = hid.Changes();
    EXPECT_EQ(hid.WaitForChanges(seen, 20ms), seen);
    // The waits below have no timeout worth the name: a wake that is lost
    // leaves the test to its time limit.

    std::atomic<bool> inside{false};
    std::thread waiter([&] {
        inside = true;
        EXPECT_EQ(hid.WaitForChanges(seen, 24h), seen);
    });
    while (!inside) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // most likely inside the wait by now; either way it must return
    hid.WakeChangeWait();
    waiter.join();

    hid.WakeChangeWait();
    EXPECT_EQ(hid.WaitForChanges(seen, 24h), seen) << "a wake before the wait was lost";
}

// Where nothing can watch the nodes, the platform says "changed" every time
// and every listing looks: the search works as it did before it had events.
TEST_F(WatchedHidraw, WithoutAWatchEveryListingLooks) {
    HidrawPlatform hid(ClassRoot(), (root_ / "no-dev").string());
    hid.ListInterfaces();
    const std::uint64_t seen = hid.Changes();
    EXPECT_NE(hid.Changes(), seen);
    const std::uint64_t now = hid.Changes();
    EXPECT_NE(hid.WaitForChanges(now, 10ms), now) << "a wait that cannot know said nothing changed";
    Add({.number = 2, .productId = 0x1002, .descriptor = kFeatureOnly});
    const auto touched = TouchedBy(root_, [&] { EXPECT_EQ(hid.ListInterfaces().size(), 3u); });
    EXPECT_FALSE(touched.empty());
}

// A window waiting for its device searches every 100 ms: while nothing
// comes, goes or changes its access, the search does not even list; the
// first search after a change finds what came. Without a watch it lists
// every time, as it always did.
TEST_F(FakeHidraw, ASearchThatFoundNothingListsAgainOnlyAfterAChange) {
    constexpr std::uint16_t kVendor = 0xF055;
    class CountedLists final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        std::vector<HidInterfaceInfo> ListInterfaces() override {
            ++lists;
            return inner_.ListInterfaces();
        }
        int lists = 0;
    };
    struct Case {
        const char* name;
        std::string dev;      // under the tree: where the platform watches for nodes
        int listsWhileEmpty;  // over the three searches before the device comes
    };
    const Case cases[] = {{"watched", "dev", 1}, {"no watch", "no-dev", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "class" / "hidraw2");
        VirtualClock clock;  // stands still: no safety look stands in for the arrival
        HidrawPlatform hid(ClassRoot(), (root_ / c.dev).string(), {.safetyLookMs = 3000, .clock = &clock});
        CountedLists counted(hid);
        MemorySink diagnostics;
        CHID record(counted, diagnostics, kVendor);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(record.FindDevice());
        EXPECT_EQ(counted.lists, c.listsWhileEmpty);
        if (c.dev != "dev") continue;
        Add({.number = 2, .productId = 0x1002, .descriptor = kFeatureOnly});
        EXPECT_TRUE(record.FindDevice());
        EXPECT_EQ(counted.lists, c.listsWhileEmpty + 1);
    }
}

TEST_F(FakeHidraw, LastErrorBelongsToTheCallingThread) {
    HidrawPlatform hid(ClassRoot(), DevRoot());
    hid.Close(4242);
    ASSERT_EQ(hid.LastError().kind, ErrorKind::BadHandle);
    auto other = std::async(std::launch::async, [&] {
        hid.Open(DevNode(3));
        return hid.LastError().kind;
    });
    EXPECT_EQ(other.get(), ErrorKind::NotFound);
    EXPECT_EQ(hid.LastError().kind, ErrorKind::BadHandle);
}

}  // namespace
}  // namespace tolv::hidraw::test
