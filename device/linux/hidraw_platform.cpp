#include "device/linux/hidraw_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "device/device_text.h"
#include "device/linux/report_descriptor.h"
#include "device/linux/sysfs_text.h"

namespace tolv::hidraw {
namespace {

// Like the Windows thread error it stands in for: per thread, shared by
// every platform object, left as it is by calls that succeed.
thread_local SystemError t_lastError;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Where the errno came from decides what it means: ENODEV on open means the
// node is gone before we got to it; on an open fd it means the device left.
enum class ErrnoSite { Open, Fd };

ErrorKind KindOf(int err, ErrnoSite site) {
    switch (err) {
        case EACCES:
        case EPERM: return ErrorKind::AccessDenied;
        case ENOENT:
        case ENXIO: return site == ErrnoSite::Open ? ErrorKind::NotFound : ErrorKind::Other;
        case ENODEV: return site == ErrnoSite::Open ? ErrorKind::NotFound : ErrorKind::DeviceGone;
        // An unplugged device fails the blocked read with EIO.
        case EIO: return site == ErrnoSite::Fd ? ErrorKind::DeviceGone : ErrorKind::Other;
        case EBADF: return ErrorKind::BadHandle;
        default: return ErrorKind::Other;
    }
}

SystemError ErrnoError(int err, ErrnoSite site) { return {KindOf(err, site), ErrnoText(err)}; }

void SetLastError(SystemError error) { t_lastError = std::move(error); }

void SetLastErrno(int err, ErrnoSite site) { SetLastError(ErrnoError(err, site)); }

// hidrawN -> N; nullopt for anything else in the class directory.
std::optional<unsigned> NodeNumber(const std::string& name) {
    static constexpr std::string_view kPrefix = "hidraw";
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9' || n > 100000) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Reads a whole (small) sysfs file, named relative to an opened directory.
// Sysfs attributes cannot be sized in advance (stat says 4096 or 0), so read
// until the end. A directory that could not be opened (dirFd < 0) fails
// every file with the errno of its own open.
std::optional<std::vector<std::uint8_t>> ReadWholeFileAt(int dirFd, int dirErr, const char* name, int& err) {
    if (dirFd < 0) {
        err = dirErr;
        return std::nullopt;
    }
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// What a sysfs file held, for an error that quotes it: its first 40 bytes,
// through the rule every device's text is shown by.
std::string Quoted(const std::vector<std::uint8_t>& bytes) {
    const std::size_t shown = std::min<std::size_t>(bytes.size(), 40);
    return "\"" + EscapeDeviceText(std::string_view(reinterpret_cast<const char*>(bytes.data()), shown)) + "\"";
}

// The node is there (it was just listed); what failed is one of its sysfs
// files, which no caller can do anything about: always Other.
SystemError CannotRead(const char* file, int err) {
    return {ErrorKind::Other, std::string("cannot read ") + file + ": " + ErrnoText(err)};
}

// Where a USB HID device is plugged in: the sysfs name of the USB device,
// two levels above the HID device (its interface is between them). It stays
// the same when the device restarts on the same port, whichever hidraw node
// it then gets. Empty when the tree is not laid out that way.
// The kernel names the opened directory's real path in one call, where a
// walk of the path reads every one of its links and parts (a dozen calls
// for a hidraw node's device); the walk is what remains without /proc.
std::string UsbPortPath(int deviceFd, const std::string& hidDevice) {
    std::filesystem::path real;
    if (deviceFd >= 0) {
        char buffer[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(deviceFd);
        const ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
            real.assign(std::string(buffer, static_cast<std::size_t>(n)));
        }
    }
    if (real.empty()) {
        std::error_code ec;
        real = std::filesystem::canonical(hidDevice, ec);
        if (ec) return {};
    }
    const std::string name = real.parent_path().parent_path().filename().string();
    return IsUsbPortPath(name) ? name : std::string();
}

// The target of a symlink, into `target`; false when it cannot be read (the
// node is gone). The buffer is the caller's, so that a node that stays as it
// was costs no allocation.
bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// How often a node whose device link keeps moving while we read it is
// examined in one listing before it is listed for now, unknown for later.
constexpr int kExaminations = 3;

void AddDetail(std::optional<SystemError>& detail, SystemError error) {
    if (!detail) {
        detail = std::move(error);
        return;
    }
    detail->text += "; " + error.text;
}

// A directory's hidraw entries: name and inode number, in node order.
using Entries = std::vector<std::pair<std::string, ino_t>>;

// The hidraw entries of an opened directory, in node order.
Entries ReadEntries(DIR* dir) {
    std::vector<std::pair<unsigned, std::pair<std::string, ino_t>>> numbered;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto n = NodeNumber(entry->d_name)) numbered.push_back({*n, {entry->d_name, entry->d_ino}});
    }
    std::sort(numbered.begin(), numbered.end());
    Entries entries;
    entries.reserve(numbered.size());
    for (auto& one : numbered) entries.push_back(std::move(one.second));
    return entries;
}

// What a look saw of the two directories, to tell at the safety look whether
// anything moved since: the class entries, each one's device link where
// inode numbers may be given again (none where they name one entry alone),
// and the nodes of the node directory.
struct Glance {
    Entries entries;
    std::vector<std::string> links;
    std::optional<Entries> nodes;  // none: the node directory could not be read
    bool operator==(const Glance&) const = default;
};

// What the system tells us of the nodes, and when the listing must look
// again. A listing, Changes() and WaitForChanges() each first take in what
// inotify has queued (the kernel queues an event before the call that caused
// it returns), so a change made before a call is known to that call.
class NodeWatch {
public:
    NodeWatch(std::string classRoot, std::string devRoot, WatchOptions options)
        : classRoot_(std::move(classRoot)),
          devRoot_(std::move(devRoot)),
          options_(options),
          clock_(options.clock != nullptr ? *options.clock : ownClock_) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        kick_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::lock_guard lock(mutex_);
        AddWatchesLocked();
        nextLookMs_ = clock_.NowMs() + options_.safetyLookMs;
    }
    ~NodeWatch() {
        if (inotify_ >= 0) ::close(inotify_);
        if (kick_ >= 0) ::close(kick_);
    }
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // Whether the listing about to start must look; it is told afterwards
    // (Listed) whether what it found will last.
    bool MustLook() {
        std::lock_guard lock(mutex_);
        // A watch lost (or never had) is tried again before the look, so
        // nothing that happens after the look slips by unheard.
        if (devWatch_ < 0 || classWatch_ < 0) AddWatchesLocked();
        TakeInLocked();
        const bool look = dirty_ || Blind();
        dirty_ = false;
        return look;
    }

    // How the safety look sees the directories as they are now; none when it
    // cannot tell (it then tells of a change).
    void SetGlance(std::function<std::optional<Glance>()> glance) {
        std::lock_guard lock(mutex_);
        glance_ = std::move(glance);
    }

    void Listed(bool settled, std::optional<Glance> seen) {
        std::lock_guard lock(mutex_);
        last_ = settled ? std::move(seen) : std::nullopt;
        // A look is what the safety look would have done: its clock starts
        // again. A node that could not be read keeps every listing looking,
        // and tells waiters to search again soon.
        nextLookMs_ = clock_.NowMs() + options_.safetyLookMs;
        if (!settled) {
            dirty_ = true;
            retryAtMs_ = clock_.NowMs() + options_.unsettledRetryMs;
        } else {
            retryAtMs_ = 0;
        }
    }

    std::uint64_t Changes() {
        std::lock_guard lock(mutex_);
        TakeInLocked();
        if (Blind()) ChangedLocked();
        return count_;
    }

    std::uint64_t Wait(std::uint64_t seen, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        if (wakeNext_) {
            wakeNext_ = false;
            TakeInLocked();
            return count_;
        }
        const std::uint64_t wakes = wakes_;
        ++waiters_;
        for (;;) {
            TakeInLocked();
            if (count_ != seen || wakes_ != wakes) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                // Blind, the wait was all it could do: say changed, as a
                // platform that cannot know does.
                if (Blind()) ChangedLocked();
                break;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
            const std::uint64_t clockNow = clock_.NowMs();
            for (const std::uint64_t due : {nextLookMs_, retryAtMs_}) {
                if (due == 0) continue;
                wait = std::min(wait, std::chrono::milliseconds(due > clockNow ? due - clockNow : 0));
            }
            if (!pumping_ && inotify_ >= 0) {
                // One waiter sleeps in poll; the rest on the condition,
                // woken when it comes back.
                pumping_ = true;
                lock.unlock();
                pollfd fds[2] = {{inotify_, POLLIN, 0}, {kick_, POLLIN, 0}};
                (void)::poll(fds, kick_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait.count(), 60000)));
                std::uint64_t drained = 0;
                if (kick_ >= 0) (void)!::read(kick_, &drained, sizeof drained);
                lock.lock();
                pumping_ = false;
                cv_.notify_all();
            } else {
                cv_.wait_for(lock, wait);
            }
        }
        --waiters_;
        return count_;
    }

    void Wake() {
        std::lock_guard lock(mutex_);
        if (waiters_ == 0) {
            wakeNext_ = true;
            return;
        }
        ++wakes_;
        NotifyLocked();
    }

private:
    static constexpr std::uint32_t kDevEvents =
        IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    static constexpr std::uint32_t kClassEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    // Without a watch on the node directory nothing can be known: every
    // listing looks and every question is answered "changed". The class
    // directory is only a help (on a real sysfs it reports nothing; the
    // kernel makes the node after its class entry), and may be absent
    // until the hidraw driver loads.
    bool Blind() const { return devWatch_ < 0; }

    void AddWatchesLocked() {
        if (inotify_ < 0) return;
        if (devWatch_ < 0) {
            devWatch_ = ::inotify_add_watch(inotify_, devRoot_.c_str(), kDevEvents);
            if (devWatch_ >= 0) ChangedLocked();
        }
        if (classWatch_ < 0) {
            classWatch_ = ::inotify_add_watch(inotify_, classRoot_.c_str(), kClassEvents);
            if (classWatch_ >= 0) ChangedLocked();
        }
    }

    void NotifyLocked() {
        cv_.notify_all();
        if (pumping_ && kick_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(kick_, &one, sizeof one);
        }
    }

    void ChangedLocked() {
        ++count_;
        dirty_ = true;
        NotifyLocked();
    }

    void TakeInLocked() {
        if (inotify_ >= 0) {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    Heard(*event);
                }
            }
        }
        const std::uint64_t now = clock_.NowMs();
        if (now >= nextLookMs_) {
            // The look stands in for an event the system did not give; where
            // the directories are as the last listing saw them, it did not
            // miss one, and the searches have nothing to do.
            nextLookMs_ = now + options_.safetyLookMs;
            if (!AsLastListedLocked()) ChangedLocked();
        }
        if (retryAtMs_ != 0 && now >= retryAtMs_) {
            retryAtMs_ = 0;
            ChangedLocked();
        }
    }

    bool AsLastListedLocked() const {
        if (dirty_ || !last_ || !glance_) return false;
        const std::optional<Glance> now = glance_();
        return now && *now == *last_;
    }

    void Heard(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            ChangedLocked();  // events were dropped: anything may have happened
            return;
        }
        if (event.mask & IN_IGNORED) {
            // The directory went (or was unmounted): the watch is gone with
            // it and is tried again at the next listing.
            if (event.wd == devWatch_) devWatch_ = -1;
            if (event.wd == classWatch_) classWatch_ = -1;
            ChangedLocked();
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            ChangedLocked();
            return;
        }
        // The node directory holds every device's node; only ours count.
        // A node's own opens and closes are not asked for, so the search's
        // opens never count as changes.
        if (event.len > 0 && NodeNumber(event.name)) ChangedLocked();
    }

    const std::string classRoot_;
    const std::string devRoot_;
    const WatchOptions options_;
    SteadyClock ownClock_;
    Clock& clock_;
    int inotify_ = -1;
    int kick_ = -1;  // wakes the waiter that sleeps in poll

    std::mutex mutex_;  // guards everything below; never held across poll
    std::condition_variable cv_;
    int devWatch_ = -1;
    int classWatch_ = -1;
    std::uint64_t count_ = 1;
    bool dirty_ = true;  // the next listing must look
    // What the latest listing saw, when all of it was known for good.
    std::optional<Glance> last_;
    std::function<std::optional<Glance>()> glance_;
    std::uint64_t nextLookMs_ = 0;
    std::uint64_t retryAtMs_ = 0;  // 0: none due
    bool pumping_ = false;
    unsigned waiters_ = 0;
    std::uint64_t wakes_ = 0;
    bool wakeNext_ = false;
};

}  // namespace

// What one listed interface (one top-level collection of a node) is known by.
struct InterfaceRecord {
    std::string nodeName;           // hidrawN
    std::optional<HidId> listedId;  // what the listing's uevent said
    std::optional<HidAttributes> attributes;
    SystemError attributesError;  // why attributes is empty
    std::optional<HidCaps> caps;
    SystemError capsError;  // why caps is empty
};

struct OpenDevice {
    int fd = -1;
    InterfaceRecord record;
    // A blocked read() on a hidraw fd wakes only when the device goes, and
    // closing the fd from another thread does not wake it: a read waits in
    // poll() on the fd and on this eventfd, which WakeRead signals and which
    // then stays signalled. Made by the first read (the search's opens never
    // read); both written under Impl::mutex.
    int wakeFd = -1;
    bool woken = false;

    OpenDevice(int f, InterfaceRecord r) : fd(f), record(std::move(r)) {}
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    // The fd is closed when the last user lets go: Close on a handle whose
    // read is still blocked must not free the fd number while that read can
    // still return into it (a later open would reuse the number).
    ~OpenDevice() {
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

// What one examination of a node found: an interface per top-level
// collection, each with what its open answers.
struct NodeFacts {
    std::vector<std::pair<HidInterfaceInfo, InterfaceRecord>> interfaces;
    // False when a file could not be read at all: that may pass (the node
    // still settling its permissions, a read cut short), so the node is
    // examined again at the next search instead of being known by it.
    bool lasting = true;
    // False when the node's device directory could not be opened.
    bool deviceOpened = true;
};

// A node as the latest listing knows it: its facts, valid for as long as its
// device link points where it pointed when they were read.
struct KnownNode {
    std::string link;      // target of class/hidrawN/device at the examination
    ino_t entry = 0;       // the class entry's inode number then
    bool lasting = false;  // its facts hold for as long as the device stays
    std::shared_ptr<const NodeFacts> facts;
    std::uint64_t seen = 0;  // the listing that last found it
};

struct HidrawPlatform::Impl {
    Impl(std::string c, std::string d, WatchOptions options)
        : classRoot(std::move(c)),
          devRoot(std::move(d)),
          entryNumbersUnique(options.entryNumbersUnique),
          watch(classRoot, devRoot, options) {
        watch.SetGlance([this] { return GlanceNow(); });
    }

    const std::string classRoot;
    const std::string devRoot;
    // Whether a class entry that keeps its inode number is the same entry;
    // asked of the class directory's filesystem at the first look that
    // finds it. Written under `listing`, read by the safety look too.
    std::atomic<int> uniqueNumbers{-1};  // -1: not known yet
    const std::optional<bool> entryNumbersUnique;
    NodeWatch watch;
    // What the latest listing returned; written under `listing` only.
    std::vector<HidInterfaceInfo> lastList;

    // One listing at a time: each brings the known nodes up to date. Opens
    // and the rest never wait for it; they read `nodes` under `mutex`.
    std::mutex listing;
    std::uint64_t listings = 0;  // written under `listing` only

    std::mutex mutex;  // guards everything below; never held across a blocking call
    // By node name (hidrawN), the nodes of the latest listing. A listing
    // changes it under both locks, so it may read it under `listing` alone.
    std::map<std::string, KnownNode, std::less<>> nodes;
    std::map<HidHandle, std::shared_ptr<OpenDevice>> handles;
    // The devices of reads under way, by handle: a read's handle may be
    // closed while it blocks, and WakeRead must still reach it.
    std::multimap<HidHandle, std::shared_ptr<OpenDevice>> reading;
    HidHandle nextHandle = 1;

    std::vector<HidInterfaceInfo> List();
    // The whole look: every node in the class directory, with what is known
    // of each; `allKnown` false when a node could not be read for good, and
    // otherwise `glance` what it saw of the directories.
    std::vector<HidInterfaceInfo> Look(bool& allKnown, std::optional<Glance>& glance);
    // One node's files, read through its device directory opened once
    // (every file then belongs to one device), relative to the opened
    // class directory.
    NodeFacts Examine(int classFd, const std::string& name) const;
    // The record of a listed path, if the latest listing has it.
    std::optional<InterfaceRecord> Listed(const std::string& path);
    // The hidraw nodes in the node directory; none when it cannot be read.
    std::optional<Entries> NodesInDev() const;
    // The two directories as they are now, as a look would see them; none
    // when the class directory cannot be read or its numbers are not known.
    std::optional<Glance> GlanceNow() const;
    // Whether the class directory's inode numbers name one entry alone.
    bool UniqueNumbers(DIR* classDir);

    std::shared_ptr<OpenDevice> Find(HidHandle handle) {
        std::lock_guard lock(mutex);
        const auto it = handles.find(handle);
        if (it == handles.end()) return nullptr;
        return it->second;
    }

    std::shared_ptr<OpenDevice> FindOrFail(HidHandle handle) {
        auto device = Find(handle);
        if (!device) SetLastError({ErrorKind::BadHandle, ErrnoText(EBADF)});
        return device;
    }
};

NodeFacts HidrawPlatform::Impl::Examine(int classFd, const std::string& name) const {
    NodeFacts facts;
    // The HID device; its parent is the USB interface, whose parent is
    // the USB device. The kernel resolves "device/../.." through the
    // symlink, which is what we want here.
    const int deviceFd = ::openat(classFd, (name + "/device").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int deviceErr = deviceFd < 0 ? errno : 0;
    facts.deviceOpened = deviceFd >= 0;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{deviceFd};
    std::optional<SystemError> detail;
    InterfaceRecord record;
    record.nodeName = name;

    std::optional<SystemError> attributesDetail;
    int err = 0;
    std::optional<HidId> id;
    std::string serial;
    if (const auto uevent = ReadWholeFileAt(deviceFd, deviceErr, "uevent", err)) {
        id = ParseUevent(*uevent);
        record.listedId = id;
        serial = ParseUeventUniq(*uevent);
        if (!id) {
            AddDetail(attributesDetail, {ErrorKind::Other, "uevent has no valid HID_ID line"});
        }
    } else {
        AddDetail(attributesDetail, CannotRead("uevent", err));
        facts.lasting = false;
    }

    // Only USB devices have a bcdDevice two levels up; Bluetooth, I2C
    // and virtual (uhid) devices have none and get release 0.
    std::optional<std::uint16_t> release = 0;
    bool usbDeviceAbove = true;
    if (const auto bcd = ReadWholeFileAt(deviceFd, deviceErr, "../../bcdDevice", err)) {
        release = ParseBcd(*bcd);
        if (!release) {
            AddDetail(attributesDetail, {ErrorKind::Other, "bcdDevice is not four hex digits: " + Quoted(*bcd)});
        }
    } else if (err == ENOENT || err == ENOTDIR) {
        usbDeviceAbove = false;
    } else {
        release.reset();
        AddDetail(attributesDetail, CannotRead("bcdDevice", err));
        facts.lasting = false;
    }

    if (attributesDetail) {
        record.attributesError = *attributesDetail;
        AddDetail(detail, *attributesDetail);
    } else {
        record.attributes = HidAttributes{id->vendorId, id->productId, *release};
    }

    std::vector<HidCaps> collections;
    if (const auto bytes = ReadWholeFileAt(deviceFd, deviceErr, "report_descriptor", err)) {
        DescriptorParse parse = ParseReportDescriptor(*bytes);
        collections = std::move(parse.collections);
        if (!parse.error.empty()) {
            // Windows would not expose a collection it cannot parse;
            // the usage found so far still helps the caller say which
            // device this is.
            AddDetail(detail, {ErrorKind::Other, "malformed report descriptor: " + parse.error});
            record.capsError = {ErrorKind::Other, "malformed report descriptor: " + parse.error};
        } else if (collections.empty()) {
            AddDetail(detail, {ErrorKind::Other, "report descriptor has no top-level collection"});
            record.capsError = {ErrorKind::Other, "report descriptor has no top-level collection"};
        }
    } else {
        AddDetail(detail, CannotRead("report_descriptor", err));
        record.capsError = CannotRead("report_descriptor", err);
        facts.lasting = false;
    }

    HidInterfaceInfo info;
    info.detailError = detail;
    if (id) {
        info.vendorId = id->vendorId;
        info.productId = id->productId;
    }
    info.versionNumber = release;
    info.serial = serial;
    // A device on the USB bus with no USB device above it (a virtual one,
    // made through uhid) is plugged in nowhere: no path to resolve.
    if (id && id->bus == kBusUsb && usbDeviceAbove) {
        info.location = UsbPortPath(deviceFd, classRoot + "/" + name + "/device");
    }
    const std::string nodePath = devRoot + "/" + name;

    if (collections.empty()) {
        // Listed all the same, so a caller can see and report it.
        info.path = nodePath;
        facts.interfaces.emplace_back(info, record);
        return facts;
    }
    for (std::size_t i = 0; i < collections.size(); ++i) {
        HidInterfaceInfo one = info;
        InterfaceRecord oneRecord = record;
        one.usage = collections[i].usage;
        if (record.capsError.kind == ErrorKind::None) oneRecord.caps = collections[i];
        if (collections.size() == 1) {
            one.path = nodePath;
        } else {
            const std::string number = std::to_string(i + 1);
            one.path = nodePath + "&col" + (number.size() < 2 ? "0" : "") + number;
        }
        facts.interfaces.emplace_back(std::move(one), std::move(oneRecord));
    }
    return facts;
}

std::vector<HidInterfaceInfo> HidrawPlatform::Impl::List() {
    std::lock_guard listingLock(listing);
    // Nothing heard since the last look: nothing there can have changed.
    if (!watch.MustLook()) return lastList;
    bool allKnown = true;
    std::optional<Glance> glance;
    lastList = Look(allKnown, glance);
    watch.Listed(allKnown, std::move(glance));
    return lastList;
}

// The kernel removes a device's node from /dev before its class entry, and
// makes the class entry before the node; sysfs tells inotify of neither. A
// node listed without its /dev file is on its way out (or in): the listing
// is looked at again soon, so that what it says does not stay behind until
// the safety look. One read of the node directory answers for every node
// (a machine with many HID devices would otherwise pay a lookup for each).
std::optional<Entries> HidrawPlatform::Impl::NodesInDev() const {
    DIR* dir = ::opendir(devRoot.c_str());
    if (dir == nullptr) return std::nullopt;
    Entries nodes = ReadEntries(dir);
    ::closedir(dir);
    return nodes;
}

bool HidrawPlatform::Impl::UniqueNumbers(DIR* classDir) {
    int known = uniqueNumbers.load();
    if (known < 0) {
        struct statfs fs {};
        known = entryNumbersUnique ? *entryNumbersUnique
                                   : ::fstatfs(::dirfd(classDir), &fs) == 0 && fs.f_type == SYSFS_MAGIC;
        uniqueNumbers = known;
    }
    return known != 0;
}

std::optional<Glance> HidrawPlatform::Impl::GlanceNow() const {
    const int unique = uniqueNumbers.load();
    if (unique < 0) return std::nullopt;
    DIR* dir = ::opendir(classRoot.c_str());
    if (dir == nullptr) return std::nullopt;
    Glance now;
    now.entries = ReadEntries(dir);
    ::closedir(dir);
    if (unique == 0) {
        std::string linkPath;
        for (const auto& entry : now.entries) {
            linkPath.assign(classRoot).append("/").append(entry.first).append("/device");
            std::string& link = now.links.emplace_back();
            if (!ReadLink(linkPath, link)) link.clear();
        }
    }
    now.nodes = NodesInDev();
    return now;
}

std::vector<HidInterfaceInfo> HidrawPlatform::Impl::Look(bool& allKnown, std::optional<Glance>& glance) {
    const std::uint64_t now = ++listings;

    // No class directory means no hidraw driver loaded: nothing is present.
    // It stays open for the look: each node's files are named from it.
    Glance seen;
    bool unique = false;
    DIR* classDir = ::opendir(classRoot.c_str());
    if (classDir != nullptr) {
        unique = UniqueNumbers(classDir);
        seen.entries = ReadEntries(classDir);
    }
    const int classFd = classDir != nullptr ? ::dirfd(classDir) : -1;
    seen.nodes = NodesInDev();

    std::vector<HidInterfaceInfo> list;
    bool allSettled = true;
    // Both directories are read in node order: one walk along /dev's
    // nodes answers whether each entry has its node.
    std::size_t devAt = 0;
    auto nodeThere = [&](const std::string& name, unsigned number) {
        if (!seen.nodes) return true;
        const Entries& dev = *seen.nodes;
        while (devAt < dev.size() && NodeNumber(dev[devAt].first).value_or(0) < number) ++devAt;
        return devAt < dev.size() && dev[devAt].first == name;
    };
    std::string linkPath;
    std::string link;
    std::string after;
    for (const auto& [name, number] : seen.entries) {
        const unsigned nodeNumber = NodeNumber(name).value_or(0);
        const auto known = nodes.find(name);
        if (unique && known != nodes.end() && known->second.entry == number && known->second.lasting) {
            // The same entry: the kernel makes it anew for every device it
            // binds to the node, so this is the device examined before.
            known->second.seen = now;
            for (const auto& interface : known->second.facts->interfaces) list.push_back(interface.first);
            if (!nodeThere(name, nodeNumber)) allSettled = false;
            continue;
        }
        bool linked = false;
        if (!unique) {
            linkPath.assign(classRoot).append("/").append(name).append("/device");
            linked = ReadLink(linkPath, link);
            if (known != nodes.end() && linked && known->second.lasting && known->second.link == link) {
                // The same device on the same node: nothing it told us can
                // have changed without the kernel binding a new device,
                // whose link names another HID device.
                known->second.seen = now;
                known->second.entry = number;
                seen.links.push_back(link);
                for (const auto& interface : known->second.facts->interfaces) list.push_back(interface.first);
                if (!nodeThere(name, nodeNumber)) allSettled = false;
                continue;
            }
        }
        // New, re-bound, or not known for good: examined afresh. Its files
        // are read through its device directory, opened once, so they are
        // all of one device. Where the entry's number names it alone, that
        // device is the entry's: one bound since has an entry and a number
        // of its own, which the next look examines. Elsewhere the link is
        // read again afterwards; if it moved, the device examined may not
        // be the one the link named, and the node is examined again.
        std::shared_ptr<NodeFacts> facts;
        bool settled = unique;
        // Between the directory and the examination the node may have gone.
        // (A structured binding cannot be captured before C++20: by name.)
        const char* const entryName = name.c_str();
        auto entryGone = [&] { return ::faccessat(classFd, entryName, F_OK, 0) != 0 && errno == ENOENT; };
        bool gone = !unique && !linked && entryGone();
        for (int attempt = 1; !gone; ++attempt) {
            facts = std::make_shared<NodeFacts>(Examine(classFd, name));
            if (unique) {
                gone = !facts->deviceOpened && entryGone();
                break;
            }
            // Without a link there is nothing to know it by: listed as read.
            if (!linked) break;
            gone = !ReadLink(linkPath, after);  // removed while we read it
            if (gone) break;
            settled = after == link;
            link.swap(after);
            if (settled || attempt == kExaminations) break;
        }
        std::lock_guard lock(mutex);
        if (gone) {
            // Removed under us: a node that is not there is not listed,
            // and nothing of what it was stays behind.
            if (known != nodes.end()) nodes.erase(known);
            allSettled = false;  // the directory as read still has it
            continue;
        }
        for (const auto& interface : facts->interfaces) list.push_back(interface.first);
        KnownNode& entry = nodes[name];
        // A node whose facts cannot be trusted to last is examined again
        // by the next listing.
        entry.lasting = settled && (unique || linked) && facts->lasting;
        entry.link = entry.lasting && !unique ? link : std::string();
        entry.entry = number;
        if (!unique) seen.links.push_back(entry.link);
        if (!entry.lasting || !nodeThere(name, nodeNumber)) allSettled = false;
        entry.facts = std::move(facts);
        entry.seen = now;
    }
    if (classDir != nullptr) ::closedir(classDir);
    // Nodes that went away take what was known of them along.
    std::lock_guard lock(mutex);
    std::erase_if(nodes, [now](const auto& known) { return known.second.seen != now; });
    allKnown = allSettled;
    if (allSettled) glance = std::move(seen);
    return list;
}

std::optional<InterfaceRecord> HidrawPlatform::Impl::Listed(const std::string& path) {
    // devRoot/hidrawN or devRoot/hidrawN&colNN
    if (path.size() <= devRoot.size() + 1 || path.compare(0, devRoot.size(), devRoot) != 0 ||
        path[devRoot.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(path).substr(devRoot.size() + 1);
    const std::string_view name = rest.substr(0, rest.find('&'));
    std::lock_guard lock(mutex);
    const auto known = nodes.find(name);
    if (known == nodes.end()) return std::nullopt;
    for (const auto& [info, record] : known->second.facts->interfaces) {
        if (info.path == path) return record;
    }
    return std::nullopt;
}

HidrawPlatform::HidrawPlatform(std::string sysfsClassRoot, std::string devRoot, WatchOptions watch)
    : impl_(std::make_unique<Impl>(std::move(sysfsClassRoot), std::move(devRoot), watch)) {}

HidrawPlatform::~HidrawPlatform() = default;

std::vector<HidInterfaceInfo> HidrawPlatform::ListInterfaces() { return impl_->List(); }

HidHandle HidrawPlatform::Open(const std::string& path) {
    std::optional<InterfaceRecord> record = impl_->Listed(path);
    if (!record) {
        // A path from an older listing, or one never listed: look again.
        ListInterfaces();
        record = impl_->Listed(path);
    }
    if (!record) {
        SetLastErrno(ENOENT, ErrnoSite::Open);
        return kFailedOpen;
    }

    // Every collection of a node opens the node itself; hidraw has no
    // per-collection file, and reads deliver the reports of all of them.
    const std::string node = impl_->devRoot + "/" + record->nodeName;
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrno(errno, ErrnoSite::Open);
        return kFailedOpen;
    }
    // Node numbers are reused: between our listing and this open the device
    // may have left and another taken its number. Only the open node can
    // say whose it is; another device's node is no longer the one listed.
    hidraw_devinfo raw{};
    if (::ioctl(fd, HIDIOCGRAWINFO, &raw) < 0) {
        const int err = errno;
        ::close(fd);
        SetLastErrno(err, ErrnoSite::Open);
        return kFailedOpen;
    }
    const HidId opened{static_cast<std::uint16_t>(raw.vendor), static_cast<std::uint16_t>(raw.product)};
    if (record->listedId &&
        (opened.vendorId != record->listedId->vendorId || opened.productId != record->listedId->productId)) {
        ::close(fd);
        char text[96];
        std::snprintf(text, sizeof text, "%s now belongs to another device, %04x:%04x (listed as %04x:%04x)",
                      record->nodeName.c_str(), opened.vendorId, opened.productId, record->listedId->vendorId,
                      record->listedId->productId);
        SetLastError({ErrorKind::NotFound, text});
        return kFailedOpen;
    }
    auto device = std::make_shared<OpenDevice>(fd, std::move(*record));
    std::lock_guard lock(impl_->mutex);
    const HidHandle handle = impl_->nextHandle++;
    impl_->handles.emplace(handle, std::move(device));
    return handle;
}

bool HidrawPlatform::GetAttributes(HidHandle handle, HidAttributes& attributes) {
    const auto device = impl_->FindOrFail(handle);
    if (!device) return false;
    if (!device->record.attributes) {
        SetLastError(device->record.attributesError);
        return false;
    }
    attributes = *device->record.attributes;
    return true;
}

bool HidrawPlatform::GetCaps(HidHandle handle, HidCaps& caps) {
    const auto device = impl_->FindOrFail(handle);
    if (!device) return false;
    if (!device->record.caps) {
        SetLastError(device->record.capsError);
        return false;
    }
    caps = *device->record.caps;
    return true;
}

namespace {

// The ioctl number carries the length in a 14-bit field.
bool FitsIoctl(std::size_t length) { return length > 0 && length <= _IOC_SIZEMASK; }

// The device's reports are always whole. A shorter Get leaves the rest of the
// buffer as the request left it, which can read as an answer (the commit's
// echo and a zero status); a shorter Set is a request the device never had
// in full. Both are failed exchanges.
bool WholeTransfer(int moved, std::size_t length) {
    if (static_cast<std::size_t>(moved) >= length) return true;
    SetLastError(
        {ErrorKind::Other, "short transfer: " + std::to_string(moved) + " of " + std::to_string(length) + " bytes"});
    return false;
}

}  // namespace

bool HidrawPlatform::SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) {
    const auto device = impl_->FindOrFail(handle);
    if (!device) return false;
    if (data == nullptr || !FitsIoctl(length)) {
        SetLastErrno(EINVAL, ErrnoSite::Fd);
        return false;
    }
    // The kernel only reads the buffer for a set; the cast drops nothing.
    const int moved = ::ioctl(device->fd, HIDIOCSFEATURE(length), const_cast<std::uint8_t*>(data));
    if (moved < 0) {
        SetLastErrno(errno, ErrnoSite::Fd);
        return false;
    }
    return WholeTransfer(moved, length);
}

bool HidrawPlatform::GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) {
    const auto device = impl_->FindOrFail(handle);
    if (!device) return false;
    if (data == nullptr || !FitsIoctl(length)) {
        SetLastErrno(EINVAL, ErrnoSite::Fd);
        return false;
    }
    // The kernel may write into the buffer before it fails; callers judge a
    // reply by its bytes, so a failed get must leave theirs as it was. On
    // success byte 0 still holds the report ID and the device's bytes follow
    // from byte 1, the return value counting byte 0.
    std::vector<std::uint8_t> buffer(data, data + length);
    const int moved = ::ioctl(device->fd, HIDIOCGFEATURE(length), buffer.data());
    if (moved < 0) {
        SetLastErrno(errno, ErrnoSite::Fd);
        return false;
    }
    if (!WholeTransfer(moved, length)) return false;
    std::copy(buffer.begin(), buffer.end(), data);
    return true;
}

bool HidrawPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) {
    bytesRead = 0;
    // Holding our own reference keeps the fd open even if another thread
    // closes the handle while this read blocks.
    const auto device = impl_->FindOrFail(handle);
    if (!device) return false;
    if (buffer == nullptr || length == 0) {
        SetLastErrno(EINVAL, ErrnoSite::Fd);
        return false;
    }
    int wakeFd = -1;
    int err = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (device->wakeFd < 0 && !device->woken) {
            device->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            err = errno;
        }
        wakeFd = device->wakeFd;
        if (!device->woken && wakeFd >= 0) impl_->reading.emplace(handle, device);
    }
    if (wakeFd < 0) {
        // Woken before it began, or no eventfd to be woken by: a read that
        // could never be woken would keep its thread from being joined.
        if (device->woken) {
            SetLastError({ErrorKind::Other, "the read was woken"});
        } else {
            SetLastErrno(err, ErrnoSite::Fd);
        }
        return false;
    }
    struct Leave {
        Impl& impl;
        HidHandle handle;
        const OpenDevice* device;
        ~Leave() {
            std::lock_guard lock(impl.mutex);
            for (auto [at, end] = impl.reading.equal_range(handle); at != end; ++at) {
                if (at->second.get() == device) {
                    impl.reading.erase(at);
                    break;
                }
            }
        }
    } leave{*impl_, handle, device.get()};
    for (;;) {
        pollfd fds[2] = {{device->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            SetLastErrno(errno, ErrnoSite::Fd);
            return false;
        }
        if (fds[1].revents != 0) {
            SetLastError({ErrorKind::Other, "the read was woken"});
            return false;
        }
        if (fds[0].revents == 0) continue;
        // Readable, or hung up / in error: read() then says which. A device
        // that left fails it with EIO.
        const ssize_t n = ::read(device->fd, buffer, length);
        if (n > 0) {
            bytesRead = static_cast<std::size_t>(n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            SetLastErrno(errno, ErrnoSite::Fd);
        } else {
            // A hidraw node never ends its stream while the device is
            // there; counting an end of file as a success would spin the
            // connection monitor forever instead of ending the connection.
            SetLastError({ErrorKind::DeviceGone, "end of file"});
        }
        return false;
    }
}

void HidrawPlatform::WakeRead(HidHandle handle) {
    std::lock_guard lock(impl_->mutex);
    auto wake = [](OpenDevice& device) {
        device.woken = true;
        if (device.wakeFd >= 0) {
            const std::uint64_t one = 1;
            // Nonblocking; a counter already signalled needs nothing more.
            (void)!::write(device.wakeFd, &one, sizeof one);
        }
    };
    if (const auto it = impl_->handles.find(handle); it != impl_->handles.end()) wake(*it->second);
    for (auto [at, end] = impl_->reading.equal_range(handle); at != end; ++at) wake(*at->second);
}

void HidrawPlatform::Close(HidHandle handle) {
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard lock(impl_->mutex);
        const auto it = impl_->handles.find(handle);
        if (it == impl_->handles.end()) {
            SetLastError({ErrorKind::BadHandle, ErrnoText(EBADF)});
            return;
        }
        device = std::move(it->second);
        impl_->handles.erase(it);
    }
    // The fd closes here, outside the lock, unless a read still holds it.
}

SystemError HidrawPlatform::LastError() { return t_lastError; }

std::uint64_t HidrawPlatform::Changes() { return impl_->watch.Changes(); }

std::uint64_t HidrawPlatform::WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) {
    return impl_->watch.Wait(seen, timeout);
}

void HidrawPlatform::WakeChangeWait() { impl_->watch.Wake(); }

}  // namespace tolv::hidraw
