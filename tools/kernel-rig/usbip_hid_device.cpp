// A USB HID device served over USB/IP on loopback and attached to the
// kernel's vhci-hcd, so the kernel's own usbcore, usbhid and hidraw see a
// real-looking USB device: sysfs gets a bcdDevice, feature reports travel as
// HID class control transfers, reads block on a pending interrupt URB.
//
// The device answers the updater's 40-byte feature-report commands. After the
// finish command it leaves the bus, and comes back a second later reporting
// the new release when it got the whole image and a commit, the old one
// otherwise. --restart-after-ms N: N ms from the finish command to leaving
// the bus (300 by default). With --image it also checks that the blocks it got are that
// image byte for byte.
//
// With --short-commit-reply N it answers the GET_REPORT after the commit with
// only N of its bytes (a device that fails the transfer half-way); whether
// the finish command ever comes after that is in its log.
//
// With --unplug-after-block N it leaves the bus when the updater asks for the
// reply to the N-th write block (from 1), never answering it, as a device
// pulled out mid-download, and comes back a second later with the old release.
//
// Runs inside the test VM as root; prints one line per event on stderr and
// writes its verdict on the image to --result.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// USB/IP wire format: every field big-endian, every header 48 bytes.
constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr std::uint32_t kDirIn = 1;
constexpr std::size_t kHeaderSize = 48;
constexpr int kSpeedFull = 2;  // enum usb_device_speed
constexpr int kEpipe = 32, kEconnreset = 104;

constexpr const char* kVhci = "/sys/devices/platform/vhci_hcd.0";

// What the device promises in its get-info reply: the kind-3 image's size,
// as the simulated device does by default.
constexpr std::uint16_t kLargestImage = 0x7000;
constexpr std::uint16_t kBlockSize = 32;
constexpr std::size_t kFeatureBytes = 39;  // the report ID byte does not travel

struct Options {
    std::uint16_t vendor = 0xF055;
    std::uint16_t product = 0x1023;
    std::uint16_t release = 0x0137;
    std::uint16_t releaseAfter = 0x0144;
    std::uint8_t deviceClass = 3;
    unsigned port = 0;
    std::string serial;                           // the serial-number string; empty: none
    std::string image;                            // expected image; empty: accept any length
    std::string result;                           // verdict file
    std::optional<std::size_t> shortCommitReply;  // bytes of the reply to the commit's Get
    unsigned restartAfterMs = 300;                // from the finish command to leaving the bus
    // The N-th write block (from 1) is answered with this status, as a
    // device whose flash fails there.
    std::optional<std::pair<std::size_t, std::uint8_t>> failBlock;
    std::optional<std::size_t> unplugAfterBlock;  // write block (from 1) after which it leaves the bus
    bool verbose = false;
};

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // Stamped with the clock the kernel's and udev's messages carry, to line
    // the device's restarts up with them.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "device: [%ld.%03ld] %s\n", static_cast<long>(now.tv_sec), now.tv_nsec / 1000000L, line);
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "device: fatal: %s\n", what.c_str());
    std::exit(2);
}

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool WriteSysfs(const std::string& path, const std::string& text, int& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    err = n < 0 ? errno : 0;
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}

// One vendor collection (usage page 0xFF00, usage 0): 64 input bytes and
// 39 feature bytes, no report IDs.
const Bytes kReportDescriptor = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x00,        // Usage (0)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x00,        //   Usage (0)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0x95, 0x27,        //   Report Count (39)
    0x09, 0x00,        //   Usage (0)
    0xB1, 0x02,        //   Feature (Data, Var, Abs)
    0xC0,              // End Collection
};

Bytes DeviceDescriptor(const Options& o, std::uint16_t release) {
    return {18,
            1,
            0x00,
            0x02,  // USB 2.0
            0,
            0,
            0,
            64,  // class per interface, ep0 64 bytes
            static_cast<std::uint8_t>(o.vendor),
            static_cast<std::uint8_t>(o.vendor >> 8),
            static_cast<std::uint8_t>(o.product),
            static_cast<std::uint8_t>(o.product >> 8),
            static_cast<std::uint8_t>(release),
            static_cast<std::uint8_t>(release >> 8),
            1,
            2,
            static_cast<std::uint8_t>(o.serial.empty() ? 0 : 3),  // manufacturer, product, serial
            1};                                                   // one configuration
}

Bytes ConfigDescriptor() {
    const auto rd = static_cast<std::uint8_t>(kReportDescriptor.size());
    return {
        9, 2,    34,   0,    1,  1, 0,    0x80, 50,  // configuration: 34 bytes, one interface, 100 mA
        9, 4,    0,    0,    1,  3, 0,    0,    0,   // interface 0: HID, no boot protocol, one endpoint
        9, 0x21, 0x11, 0x01, 0,  1, 0x22, rd,   0,   // HID 1.11, one report descriptor
        7, 5,    0x81, 3,    64, 0, 10,              // endpoint 1 IN, interrupt, 64 bytes, 10 ms
    };
}

Bytes StringDescriptor(const Options& o, std::uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};  // US English
    const char* text = index == 1                        ? "Kernel rig"
                       : index == 2                      ? "Updater test device"
                       : index == 3 && !o.serial.empty() ? o.serial.c_str()
                                                         : nullptr;
    if (text == nullptr) return {};
    Bytes d = {0, 3};
    for (const char* c = text; *c; ++c) {
        d.push_back(static_cast<std::uint8_t>(*c));
        d.push_back(0);
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

// The device's firmware side: commands in, one reply buffer out.
class Firmware {
public:
    explicit Firmware(const Options& o, Bytes expected) : options_(o), expected_(std::move(expected)) {}

    // A SET_REPORT(feature): the device's 39 bytes, byte 0 the command.
    void OnSet(const Bytes& data) {
        Bytes cmd(kFeatureBytes, 0);
        std::copy_n(data.begin(), std::min(data.size(), cmd.size()), cmd.begin());
        reply_.assign(kFeatureBytes, 0);
        switch (cmd[0]) {
            case 0x08:
                reply_[0] = 0x08;
                reply_[1] = options_.deviceClass;
                break;
            case 0x01:
                reply_[0] = 0x01;
                reply_[4] = static_cast<std::uint8_t>(kLargestImage);
                reply_[5] = static_cast<std::uint8_t>(kLargestImage >> 8);
                reply_[6] = static_cast<std::uint8_t>(kBlockSize);
                reply_[7] = static_cast<std::uint8_t>(kBlockSize >> 8);
                break;
            case 0x02:
                // The request comes back with the status in place of the
                // length byte, as the device's reply buffer holds it.
                reply_ = cmd;
                reply_[1] = WriteBlock(cmd);
                break;
            case 0xFF:
                finished_ = true;
                Log("finish after %zu image bytes, %s", image_.size(), committed_ ? "committed" : "no commit");
                break;
            default: Log("unknown command 0x%02X", cmd[0]); break;
        }
    }

    Bytes OnGet() {
        Bytes reply = reply_.empty() ? Bytes(kFeatureBytes, 0) : reply_;
        if (std::exchange(commitJustTaken_, false) && options_.shortCommitReply) {
            reply.resize(std::min(reply.size(), *options_.shortCommitReply));
            Log("commit answered with a short reply of %zu bytes", reply.size());
        }
        return reply;
    }

    bool TakeFinished() { return std::exchange(finished_, false); }
    bool TakeUnplug() { return std::exchange(unplug_, false); }

    // Whether the image took: every byte arrived in order, then a commit,
    // and (when one was given) it is the expected image.
    bool Accepted(std::string& why) const {
        if (!committed_) {
            why = "no commit after " + std::to_string(image_.size()) + " bytes";
            return false;
        }
        if (!expected_.empty() && image_ != expected_) {
            std::size_t at = 0;
            while (at < image_.size() && at < expected_.size() && image_[at] == expected_[at]) ++at;
            why = "image differs from the expected one at byte " + std::to_string(at) + " (got " +
                  std::to_string(image_.size()) + " bytes, expected " + std::to_string(expected_.size()) + ")";
            return false;
        }
        why = "image of " + std::to_string(image_.size()) + " bytes committed" +
              (expected_.empty() ? "" : ", identical to the expected image");
        return true;
    }

    void Restart() {
        image_.clear();
        committed_ = false;
        commitJustTaken_ = false;
        reply_.clear();
        taken_ = 0;
        unplug_ = false;
    }

private:
    // Blocks must arrive in order; a block at offset 0 once the image is
    // complete is the commit.
    std::uint8_t WriteBlock(const Bytes& cmd) {
        const std::size_t length = cmd[1];
        const std::size_t offset = cmd[2] | std::size_t{cmd[3]} << 8;
        const std::size_t want = expected_.empty() ? 0 : expected_.size();
        if (offset == 0 && !image_.empty() && (want == 0 || image_.size() >= want)) {
            committed_ = true;
            commitJustTaken_ = true;
            Log("commit (block length byte %zu) after %zu bytes", length, image_.size());
            return 0;
        }
        if (length == 0 || length > kBlockSize || 4 + length > kFeatureBytes) return 0x10;
        if (offset == 0) image_.clear();
        if (offset != image_.size()) {
            Log("block at offset %zu, expected %zu", offset, image_.size());
            return 0x11;
        }
        ++taken_;
        if (options_.unplugAfterBlock && taken_ == *options_.unplugAfterBlock) {
            Log("block %zu at offset %zu taken; leaving the bus", taken_, offset);
            unplug_ = true;
        }
        if (options_.failBlock && ++blocks_ == options_.failBlock->first) {
            Log("block %zu at offset %zu answered with status 0x%02X", blocks_, offset, options_.failBlock->second);
            return options_.failBlock->second;
        }
        image_.insert(image_.end(), cmd.begin() + 4, cmd.begin() + 4 + static_cast<long>(length));
        return 0;
    }

    const Options& options_;
    Bytes expected_;
    Bytes image_;
    Bytes reply_;
    bool committed_ = false;
    bool commitJustTaken_ = false;  // the next Get is the commit's
    bool finished_ = false;
    std::size_t blocks_ = 0;  // write blocks taken, for failBlock
    std::size_t taken_ = 0;   // write blocks taken since the last attach, for unplugAfterBlock
    bool unplug_ = false;
};

struct Submit {
    std::uint32_t seqnum, devid, direction, ep;
    std::int32_t length;
    std::uint8_t setup[8];
    Bytes out;
};

class Server {
public:
    Server(Options o, Bytes expected) : options_(std::move(o)), firmware_(options_, std::move(expected)) {
        release_ = options_.release;
    }

    void Run() {
        Listen();
        Attach();
        for (;;) {
            int timeout = -1;
            const auto now = Clock::now();
            if (detachAt_) timeout = MsUntil(*detachAt_, now);
            if (reattachAt_) timeout = MsUntil(*reattachAt_, now);
            if (conn_ < 0 && !reattachAt_) Die("no connection and nothing scheduled");

            if (conn_ >= 0) {
                pollfd p{conn_, POLLIN, 0};
                const int n = ::poll(&p, 1, timeout);
                if (n < 0 && errno != EINTR) Die(std::string("poll: ") + std::strerror(errno));
                if (n > 0 && !Serve()) Disconnected();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeout, 0)));
            }
            const auto later = Clock::now();
            if (detachAt_ && later >= *detachAt_) {
                detachAt_.reset();
                Detach();
            }
            if (reattachAt_ && later >= *reattachAt_) {
                reattachAt_.reset();
                Attach();
            }
        }
    }

private:
    static int MsUntil(Clock::time_point t, Clock::time_point now) {
        return static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()));
    }

    void Listen() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) Die(std::string("socket: ") + std::strerror(errno));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listener_, 1) < 0) {
            Die(std::string("bind/listen on loopback (is lo up?): ") + std::strerror(errno));
        }
        socklen_t len = sizeof address_;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &len);
    }

    // The kernel side of the connection is our own client socket, handed to
    // vhci-hcd by its fd number; the kernel keeps its own reference to it.
    void Attach() {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) < 0) {
            Die(std::string("connect to own listener: ") + std::strerror(errno));
        }
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) Die(std::string("accept: ") + std::strerror(errno));
        const int one = 1;
        ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        const std::uint32_t devid = 1u << 16 | ++attachCount_;
        const std::string line = std::to_string(options_.port) + " " + std::to_string(client) + " " +
                                 std::to_string(devid) + " " + std::to_string(kSpeedFull);
        // Right after a detach the port may still be being torn down.
        int err = 0;
        bool ok = false;
        for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
            ok = WriteSysfs(std::string(kVhci) + "/attach", line, err);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ok) Die(std::string("attach \"") + line + "\": " + std::strerror(err));
        ::close(client);
        firmware_.Restart();
        pendingIn_.clear();
        Log("attached to vhci port %u as %04x:%04x release %04x", options_.port, options_.vendor, options_.product,
            release_);
    }

    void Detach() {
        int err = 0;
        if (!WriteSysfs(std::string(kVhci) + "/detach", std::to_string(options_.port), err)) {
            Log("detach: %s", std::strerror(err));
        } else {
            Log("detached (restarting)");
        }
    }

    void Disconnected() {
        ::close(conn_);
        conn_ = -1;
        std::string why;
        const bool took = restarting_ && firmware_.Accepted(why);
        if (restarting_) {
            if (took) release_ = options_.releaseAfter;
            Log("update %s: %s", took ? "taken" : "not taken", why.c_str());
            if (!options_.result.empty()) {
                std::ofstream(options_.result) << (took ? "IMAGE OK " : "IMAGE BAD ") << why << "\n";
            }
        } else {
            Log("connection closed by the kernel (unplugged)");
        }
        restarting_ = false;
        reattachAt_ = Clock::now() + std::chrono::seconds(1);
    }

    // One command from the kernel; false when the connection is gone.
    bool Serve() {
        std::uint8_t h[kHeaderSize];
        if (!ReadFull(conn_, h, sizeof h)) return false;
        const std::uint32_t command = Be32(h);
        const std::uint32_t seqnum = Be32(h + 4);
        if (command == kCmdUnlink) {
            const std::uint32_t victim = Be32(h + 20);
            const bool had = pendingIn_.erase(victim) > 0;
            // -ECONNRESET tells vhci the URB died here; 0 that it had completed.
            return SendRet(kRetUnlink, seqnum, had ? -kEconnreset : 0, {});
        }
        if (command != kCmdSubmit) {
            Log("unexpected command %u", command);
            return false;
        }
        Submit s{seqnum, Be32(h + 8), Be32(h + 12), Be32(h + 16), static_cast<std::int32_t>(Be32(h + 24)), {}, {}};
        std::memcpy(s.setup, h + 40, 8);
        if (Be32(h + 32) != 0 && Be32(h + 32) != 0xFFFFFFFF) Log("isochronous packets not supported");
        if (s.length < 0 || s.length > 65536) return false;
        if (s.direction != kDirIn && s.length > 0) {
            s.out.resize(static_cast<std::size_t>(s.length));
            if (!ReadFull(conn_, s.out.data(), s.out.size())) return false;
        }
        if (s.ep != 0) {
            if (s.direction == kDirIn) {
                // Interrupt IN: the device never has an input report to
                // send, so the URB stays until it is unlinked.
                pendingIn_.insert(s.seqnum);
                return true;
            }
            return SendRet(kRetSubmit, s.seqnum, 0, {}, s.length);
        }
        return Control(s);
    }

    bool Control(const Submit& s) {
        const std::uint8_t type = s.setup[0], request = s.setup[1];
        const std::uint16_t value = static_cast<std::uint16_t>(s.setup[2] | s.setup[3] << 8);
        const std::uint16_t wlength = static_cast<std::uint16_t>(s.setup[6] | s.setup[7] << 8);
        if (options_.verbose) {
            Log("control %02x %02x value %04x length %u", type, request, value, wlength);
        }
        std::optional<Bytes> in;             // reply of an IN request; nullopt: stall
        bool outOk = false;                  // an OUT request accepted
        if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR (device)
            switch (value >> 8) {
                case 1: in = DeviceDescriptor(options_, release_); break;
                case 2: in = ConfigDescriptor(); break;
                case 3:
                    if (auto d = StringDescriptor(options_, static_cast<std::uint8_t>(value)); !d.empty()) in = d;
                    break;
            }
        } else if (type == 0x81 && request == 6 && value >> 8 == 0x22) {  // report descriptor
            in = kReportDescriptor;
        } else if (type == 0x80 && request == 0) {  // GET_STATUS
            in = Bytes{0, 0};
        } else if (type == 0x00 && (request == 9 || request == 1 || request == 3)) {
            outOk = true;  // SET_CONFIGURATION, CLEAR/SET_FEATURE
        } else if (type == 0x01 && request == 11) {
            outOk = true;  // SET_INTERFACE
        } else if (type == 0x21 && request == 0x0A) {
            outOk = true;                                                 // SET_IDLE
        } else if (type == 0x21 && request == 0x09 && value >> 8 == 3) {  // SET_REPORT(feature)
            firmware_.OnSet(s.out);
            if (firmware_.TakeFinished()) {
                // Leave time for the updater's closing Get, like a device
                // that restarts a little after its last reply.
                restarting_ = true;
                detachAt_ = Clock::now() + std::chrono::milliseconds(options_.restartAfterMs);
            }
            outOk = true;
        } else if (type == 0xA1 && request == 0x01 && value >> 8 == 3) {  // GET_REPORT(feature)
            if (firmware_.TakeUnplug()) {
                // Pulled out with the block's Set answered and its Get
                // asked: the Get is never answered. (Leaving on the Set
                // would let the Set's return race the monitor's failing
                // read, and a recording would keep them in either order.)
                detachAt_ = Clock::now();
                return true;
            }
            in = firmware_.OnGet();
        } else if (type == 0xA1 && request == 0x01 && value >> 8 == 1) {  // GET_REPORT(input)
            in = Bytes(64, 0);
        }

        if (s.direction == kDirIn) {
            if (!in) {
                // A full-speed-only device stalls the device qualifier request;
                // anything else stalled is worth a line.
                const bool qualifier = type == 0x80 && request == 6 && value >> 8 == 6;
                if (!qualifier || options_.verbose) {
                    Log("stall: IN request %02x %02x value %04x", type, request, value);
                }
                return SendRet(kRetSubmit, s.seqnum, -kEpipe, {});
            }
            Bytes data = *in;
            const std::size_t limit = std::min<std::size_t>(wlength, static_cast<std::size_t>(s.length));
            if (data.size() > limit) data.resize(limit);
            return SendRet(kRetSubmit, s.seqnum, 0, data);
        }
        if (!outOk) {
            Log("stall: OUT request %02x %02x value %04x", type, request, value);
            return SendRet(kRetSubmit, s.seqnum, -kEpipe, {});
        }
        return SendRet(kRetSubmit, s.seqnum, 0, {}, s.length);
    }

    bool SendRet(std::uint32_t command, std::uint32_t seqnum, std::int32_t status, const Bytes& data,
                 std::int32_t outLength = -1) {
        std::uint8_t h[kHeaderSize] = {};
        PutBe32(h, command);
        PutBe32(h + 4, seqnum);
        // devid, direction and ep stay 0 in replies, as a USB/IP server sends them.
        PutBe32(h + 20, static_cast<std::uint32_t>(status));
        if (command == kRetSubmit) {
            const auto actual = outLength >= 0 ? outLength : static_cast<std::int32_t>(data.size());
            PutBe32(h + 24, static_cast<std::uint32_t>(actual));
        }
        Bytes packet(h, h + sizeof h);
        packet.insert(packet.end(), data.begin(), data.end());
        return WriteFull(conn_, packet.data(), packet.size());
    }

    Options options_;
    Firmware firmware_;
    std::uint16_t release_;
    int listener_ = -1;
    int conn_ = -1;
    sockaddr_in address_{};
    std::uint32_t attachCount_ = 1;
    std::set<std::uint32_t> pendingIn_;
    bool restarting_ = false;
    std::optional<Clock::time_point> detachAt_, reattachAt_;
};

std::uint16_t ParseU16(const char* text, const char* name) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFF) Die(std::string("bad value for ") + name + ": " + text);
    return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> const char* {
            if (i + 1 >= argc) Die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--vid")
            o.vendor = ParseU16(next(), "--vid");
        else if (a == "--pid")
            o.product = ParseU16(next(), "--pid");
        else if (a == "--release")
            o.release = ParseU16(next(), "--release");
        else if (a == "--release-after")
            o.releaseAfter = ParseU16(next(), "--release-after");
        else if (a == "--class")
            o.deviceClass = static_cast<std::uint8_t>(ParseU16(next(), "--class"));
        else if (a == "--port")
            o.port = ParseU16(next(), "--port");
        else if (a == "--serial")
            o.serial = next();
        else if (a == "--image")
            o.image = next();
        else if (a == "--result")
            o.result = next();
        else if (a == "--restart-after-ms")
            o.restartAfterMs = ParseU16(next(), "--restart-after-ms");
        else if (a == "--short-commit-reply")
            o.shortCommitReply = ParseU16(next(), "--short-commit-reply");
        else if (a == "--unplug-after-block")
            o.unplugAfterBlock = ParseU16(next(), "--unplug-after-block");
        else if (a == "--fail-block") {
            const std::string v = next();
            const std::size_t colon = v.find(':');
            if (colon == std::string::npos) Die("--fail-block wants N:STATUS, got " + v);
            const std::string n = v.substr(0, colon), status = v.substr(colon + 1);
            o.failBlock = std::make_pair(std::size_t{ParseU16(n.c_str(), "--fail-block")},
                                         static_cast<std::uint8_t>(ParseU16(status.c_str(), "--fail-block")));
        } else if (a == "--verbose")
            o.verbose = true;
        else
            Die("unknown argument " + a);
    }
    Bytes expected;
    if (!o.image.empty()) {
        std::ifstream in(o.image, std::ios::binary);
        if (!in) Die("cannot read " + o.image);
        expected.assign(std::istreambuf_iterator<char>(in), {});
        if (expected.empty() || expected.size() > kLargestImage || expected.size() % kBlockSize != 0) {
            Die("expected image " + o.image + " has " + std::to_string(expected.size()) +
                " bytes, which this device cannot take in whole blocks");
        }
    }
    Server(o, std::move(expected)).Run();
}
