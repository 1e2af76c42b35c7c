#include "device/simulated/simulated_platform.h"

#include "device/device_text.h"
#include "tolv_config.h"

#include <algorithm>
#include <limits>
#include <array>
#include <cstring>
#include <set>
#include <utility>

namespace tolv::sim {
namespace {

constexpr std::size_t kReportLength = 40;
constexpr std::uint8_t kCmdGetInfo = 0x01;
constexpr std::uint8_t kCmdWriteBlock = 0x02;
constexpr std::uint8_t kCmdIdentify = 0x08;
constexpr std::uint8_t kCmdFinish = 0xFF;
constexpr std::uint8_t kStatusOk = 0;
// The device needs this long before its answer is in the report; a Get that
// comes sooner sees an empty (busy) report.
constexpr std::uint64_t kIdentifyDelayMs = 50;
constexpr std::uint64_t kGetInfoDelayMs = 100;
// A block's bytes start at report byte 5 and end at byte 39.
constexpr std::size_t kBlockDataStart = 5;
constexpr std::size_t kBlockDataMax = kReportLength - kBlockDataStart;
constexpr std::uint16_t kVendorUsagePage = 0xFF00;
constexpr int kKind2 = 2;
constexpr int kKind3 = 3;
constexpr int kKind18 = 18;

using Report = std::array<std::uint8_t, kReportLength>;

// One error per thread, like the system's own last error; shared by every
// platform object, which is all a caller of LastError() can tell apart.
thread_local SystemError t_lastError;

void SetError(ErrorKind kind, const char* text) {
    t_lastError.kind = kind;
    t_lastError.text = text;
}

// The texts Linux gives for the same situations, so diagnostics read alike.
constexpr const char* kTextNotFound = "No such file or directory";
constexpr const char* kTextAccessDenied = "Permission denied";
constexpr const char* kTextNoDevice = "No such device";
constexpr const char* kTextIo = "Input/output error";
constexpr const char* kTextBadHandle = "Bad file descriptor";
constexpr const char* kTextWoken = "the read was woken";
constexpr const char* kTextInvalid = "Invalid argument";
// What hidraw gives when the device stalls a control transfer.
constexpr const char* kTextStalled = "Broken pipe";
constexpr int kNoExchange = -100;

}  // namespace

struct SimulatedPlatform::Impl {
    // One physical device: the interfaces sharing its `dev` number, or a
    // single interface without one.
    struct Device {
        DeviceScenario settings;  // those of its first interface
        int kind = kKind18;
        std::uint16_t release = 0;
        bool gone = false;
        std::uint64_t backAtMs = 0;
        // Its times in (repeat): the current one from 0, and whether it has
        // been pulled out of it.
        std::uint32_t insertion = 0;
        bool pulledOut = false;
        std::uint16_t releaseWhenBack = 0;
        // What it holds in this incarnation; a reboot starts it afresh.
        std::vector<std::uint8_t> flash;
        std::vector<bool> written;
        int writeBlocks = 0;
        int blockSets = 0;               // write-block Sets tried, received or not
        int lastExchange = kNoExchange;  // the exchange the last Set began
        std::set<int> setFailsLeft;      // one-shot faults, for the whole scenario
        std::set<int> getFailsLeft;
        bool blockPastZeroSeen = false;
        bool goodCommitSinceLastBlock = false;
        Report reply{};
        std::uint64_t replyReadyAtMs = 0;
        DeviceRecord record;
    };
    struct Interface {
        DeviceScenario settings;
        std::size_t device = 0;
        // The node it is listed at; none while its device is away. Like the
        // kernel's hidraw minors, a returning device takes the lowest number
        // free, so two devices that restart together can come back at each
        // other's nodes.
        std::optional<std::size_t> node;
        std::string Path() const { return node ? "sim:" + std::to_string(*node) : std::string(); }
    };
    struct Handle {
        std::size_t interface = 0;
        bool dead = false;   // its device went away; stays so after it comes back
        bool woken = false;  // its reads were woken; they fail from now on
    };

    Impl(Clock& c, FirmwareModel f) : clock(c), firmware(std::move(f)) {}

    Clock& clock;
    FirmwareModel firmware;
    std::vector<Device> devices;
    std::vector<Interface> interfaces;
    std::map<HidHandle, Handle> handles;
    HidHandle nextHandle = 1;
    std::vector<std::string> violations;

    mutable std::mutex mutex;
    std::condition_variable readWake;
    std::condition_variable readersGone;
    std::size_t blockedReaders = 0;
    bool shuttingDown = false;

    // --- everything below runs with the mutex held ---

    void StartIncarnation(Device& d) {
        // The flash is laid out at the first block: a thousand devices that
        // only answer a status cost their records, not their largest images.
        d.flash.clear();
        d.flash.shrink_to_fit();
        d.written.clear();
        d.written.shrink_to_fit();
        d.writeBlocks = 0;
        d.blockSets = 0;
        d.lastExchange = kNoExchange;
        d.blockPastZeroSeen = false;
        d.goodCommitSinceLastBlock = false;
        d.reply.fill(0);
        d.replyReadyAtMs = 0;
    }

    // Returning is a matter of time alone, so it is settled lazily whenever
    // anyone looks; going away always happens inside a call. Devices come
    // back in the order of their return times, each taking its nodes then.
    void Refresh() {
        const std::uint64_t now = clock.NowMs();
        PullOutAndPlugIn(now);
        std::vector<std::size_t> returning;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].gone && now >= devices[i].backAtMs) returning.push_back(i);
        }
        std::stable_sort(returning.begin(), returning.end(),
                         [this](std::size_t a, std::size_t b) { return devices[a].backAtMs < devices[b].backAtMs; });
        for (const std::size_t index : returning) {
            Device& d = devices[index];
            d.gone = false;
            d.release = d.releaseWhenBack;
            ++d.record.incarnation;
            StartIncarnation(d);
            for (Interface& iface : interfaces) {
                if (iface.device == index) iface.node = LowestFreeNode();
            }
        }
    }

    // A device pulled out at its time (leave) is away for good: a reboot in
    // progress then ends nowhere. With repeat it is plugged in again at its
    // next time, as a device fresh from the box. Time may have jumped past
    // several of these (virtual time), so each time in is settled in turn.
    void PullOutAndPlugIn(std::uint64_t now) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            Device& d = devices[i];
            if (!d.settings.leaveMs) continue;
            for (;;) {
                const std::uint64_t shift = static_cast<std::uint64_t>(d.insertion) * d.settings.everyMs;
                if (!d.pulledOut) {
                    if (now < *d.settings.leaveMs + shift) break;
                    // Pulled out while it restarts: what it restarts with is
                    // what it holds when it is plugged in again.
                    if (d.gone) d.release = d.releaseWhenBack;
                    if (!d.gone) GoAway(i, d.release);
                    d.gone = true;
                    d.backAtMs = std::numeric_limits<std::uint64_t>::max();
                    d.pulledOut = true;
                    continue;
                }
                if (d.insertion + 1 >= d.settings.repeat) break;
                if (now < d.settings.atMs + shift + d.settings.everyMs) break;
                ++d.insertion;
                d.pulledOut = false;
                d.gone = false;
                // Another device from the box each time when its serial
                // numbers them; the same one, with its firmware, otherwise.
                if (d.settings.serial.find('#') != std::string::npos) d.release = d.settings.rel;
                ++d.record.incarnation;
                StartIncarnation(d);
                for (Interface& iface : interfaces) {
                    if (iface.device == i) iface.node = LowestFreeNode();
                }
            }
        }
    }

    std::size_t LowestFreeNode() const {
        std::set<std::size_t> taken;
        for (const Interface& iface : interfaces) {
            if (iface.node) taken.insert(*iface.node);
        }
        std::size_t n = 0;
        while (taken.count(n) != 0) ++n;
        return n;
    }

    // How long a feature report on this handle takes on the bus; 0 for a
    // handle that will fail anyway.
    std::uint32_t XferMs(HidHandle h) const {
        const auto it = handles.find(h);
        if (it == handles.end()) return 0;
        return devices[interfaces[it->second.interface].device].settings.xferMs;
    }

    bool Present(const Device& d) const { return !d.gone && clock.NowMs() >= d.settings.atMs; }

    void GoAway(std::size_t deviceIndex, std::uint16_t releaseWhenBack) {
        Device& d = devices[deviceIndex];
        d.gone = true;
        d.backAtMs = clock.NowMs() + d.settings.rebootMs;
        d.releaseWhenBack = releaseWhenBack;
        for (auto& [id, handle] : handles) {
            if (interfaces[handle.interface].device == deviceIndex) handle.dead = true;
        }
        for (Interface& iface : interfaces) {
            if (iface.device == deviceIndex) iface.node.reset();
        }
        readWake.notify_all();
    }

    // The interface behind a handle fit for I/O, or null with the error set.
    Interface* Usable(HidHandle h) {
        const auto it = handles.find(h);
        if (it == handles.end()) {
            SetError(ErrorKind::BadHandle, kTextBadHandle);
            return nullptr;
        }
        if (it->second.dead) {
            SetError(ErrorKind::DeviceGone, kTextNoDevice);
            return nullptr;
        }
        return &interfaces[it->second.interface];
    }

    // Both directions carry exactly 40 bytes with report ID 0; anything else
    // is a fault of the caller, recorded for the tests to find.
    bool CheckReport(const char* call, const std::uint8_t* data, std::size_t length) {
        std::string violation;
        if (data == nullptr) {
            violation = std::string(call) + ": no buffer";
        } else if (length != kReportLength) {
            violation = std::string(call) + ": feature report of " + std::to_string(length) + " bytes";
        } else if (data[0] != 0) {
            violation = std::string(call) + ": feature report with report ID " + std::to_string(data[0]);
        }
        if (violation.empty()) return true;
        violations.push_back(std::move(violation));
        SetError(ErrorKind::Other, kTextInvalid);
        return false;
    }

    std::uint8_t ExpectedCommitByte(const Device& d) const {
        return d.kind == kKind3 ? static_cast<std::uint8_t>(d.settings.block & 0xFF) : 0;
    }

    bool HoldsWholeImage(const Device& d) const {
        if (!firmware.imageFor) return false;
        const auto image = firmware.imageFor(d.kind);
        if (!image || d.flash.empty() || image->size() > d.flash.size()) return false;
        for (std::size_t i = 0; i < image->size(); ++i) {
            if (!d.written[i] || d.flash[i] != (*image)[i]) return false;
        }
        return true;
    }

    std::uint16_t ReleaseAfterFinish(const Device& d) const {
        if (!d.goodCommitSinceLastBlock || !HoldsWholeImage(d)) return d.release;
        if (d.settings.after) return *d.settings.after;
        if (firmware.upToDateRelease) return firmware.upToDateRelease(d.kind);
        return d.release;
    }

    // The request carries nothing that marks a commit; like the real device,
    // ours knows it is one because the image has moved past 0.
    static bool IsCommit(const Device& d, const std::uint8_t* request) {
        return request[3] == 0 && request[4] == 0 && d.blockPastZeroSeen;
    }

    // Which exchange a Set begins, in the numbering of the scenario's faults.
    static int ExchangeOf(Device& d, const std::uint8_t* request) {
        switch (request[1]) {
            case kCmdIdentify: return kIdentifyExchange;
            case kCmdGetInfo: return kInfoExchange;
            case kCmdFinish: return kFinishExchange;
            case kCmdWriteBlock: return IsCommit(d, request) ? kCommitExchange : ++d.blockSets;
            default: return kNoExchange;
        }
    }

    void WriteBlock(std::size_t deviceIndex, const std::uint8_t* request) {
        Device& d = devices[deviceIndex];
        const std::uint8_t length = request[2];
        const std::uint32_t offset = request[3] | (static_cast<std::uint32_t>(request[4]) << 8);
        const bool commit = IsCommit(d, request);
        int exchange = kCommitExchange;
        if (commit) {
            ++d.record.commits;
            d.record.lastCommitByte2 = length;
        } else {
            exchange = ++d.writeBlocks;
            ++d.record.writeBlocks;
            d.record.offsets.push_back(offset);
            const std::size_t count = std::min<std::size_t>(length, kBlockDataMax);
            if (d.flash.empty()) {
                d.flash.assign(d.settings.max, 0);
                d.written.assign(d.settings.max, false);
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t at = offset + i;
                if (at >= d.flash.size()) break;
                d.flash[at] = request[kBlockDataStart + i];
                d.written[at] = true;
            }
            if (offset != 0) d.blockPastZeroSeen = true;
            d.goodCommitSinceLastBlock = false;
        }

        // Bytes 3-39 come back as they were sent, as on the real device: the
        // tool must not read anything into them.
        std::copy(request, request + kReportLength, d.reply.begin());
        d.reply[0] = 0;
        const auto echo = d.settings.echoByte.find(exchange);
        d.reply[1] = echo != d.settings.echoByte.end() ? echo->second : kCmdWriteBlock;
        const auto fail = d.settings.failStatus.find(exchange);
        d.reply[2] = fail != d.settings.failStatus.end() ? fail->second : kStatusOk;
        d.replyReadyAtMs = clock.NowMs();

        if (commit) {
            if (d.reply[1] == kCmdWriteBlock && d.reply[2] == kStatusOk && length == ExpectedCommitByte(d)) {
                d.goodCommitSinceLastBlock = true;
            }
        } else if (d.settings.unplugAfter && exchange == *d.settings.unplugAfter) {
            GoAway(deviceIndex, d.release);
        }
    }
};

SimulatedPlatform::SimulatedPlatform(Scenario scenario, Clock& clock, FirmwareModel firmware)
    : impl_(std::make_unique<Impl>(clock, std::move(firmware))) {
    std::map<int, std::size_t> deviceOfGroup;
    for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
        const DeviceScenario& s = scenario.devices[i];
        Impl::Interface iface;
        iface.settings = s;
        iface.node = i;
        const auto group = s.dev ? deviceOfGroup.find(*s.dev) : deviceOfGroup.end();
        if (group != deviceOfGroup.end()) {
            iface.device = group->second;
        } else {
            Impl::Device d;
            d.settings = s;
            if (!d.settings.port) d.settings.port = static_cast<std::uint16_t>(i);
            d.release = s.rel;
            d.setFailsLeft = s.setFail;
            d.getFailsLeft = s.getFail;
            if (s.classCode == kKind3) {
                d.kind = kKind3;
            } else {
                d.kind = ProductKindOf(s.pid);
            }
            impl_->StartIncarnation(d);
            iface.device = impl_->devices.size();
            if (s.dev) deviceOfGroup.emplace(*s.dev, iface.device);
            impl_->devices.push_back(std::move(d));
        }
        impl_->interfaces.push_back(std::move(iface));
    }
}

SimulatedPlatform::~SimulatedPlatform() {
    std::unique_lock lock(impl_->mutex);
    impl_->shuttingDown = true;
    for (auto& [id, handle] : impl_->handles) handle.dead = true;
    impl_->readWake.notify_all();
    impl_->readersGone.wait(lock, [this] { return impl_->blockedReaders == 0; });
}

std::vector<HidInterfaceInfo> SimulatedPlatform::ListInterfaces() {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    // In node order, as the system lists its nodes.
    std::vector<const Impl::Interface*> listed;
    for (const Impl::Interface& iface : impl_->interfaces) {
        if (iface.node && impl_->Present(impl_->devices[iface.device])) listed.push_back(&iface);
    }
    std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) { return *a->node < *b->node; });
    std::vector<HidInterfaceInfo> list;
    for (const Impl::Interface* listedInterface : listed) {
        const Impl::Interface& iface = *listedInterface;
        const Impl::Device& d = impl_->devices[iface.device];
        HidInterfaceInfo info;
        info.path = iface.Path();
        info.location = PortLocation(*d.settings.port);
        // The scenario's serial is the device's own text: the listing hands
        // it over escaped, as a real backend does.
        info.serial = EscapeDeviceText(SerialOf(d.settings, d.insertion));
        info.vendorId = iface.settings.vid;
        info.productId = d.settings.pid;
        info.versionNumber = d.release;
        info.usage = iface.settings.usage;
        if (!iface.settings.detailsOk) info.detailError = SystemError{ErrorKind::Other, kTextIo};
        list.push_back(std::move(info));
    }
    return list;
}

HidHandle SimulatedPlatform::Open(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    for (std::size_t i = 0; i < impl_->interfaces.size(); ++i) {
        const Impl::Interface& iface = impl_->interfaces[i];
        if (!iface.node || iface.Path() != path) continue;
        if (!impl_->Present(impl_->devices[iface.device])) break;
        if (!iface.settings.openOk) {
            SetError(ErrorKind::AccessDenied, kTextAccessDenied);
            return kFailedOpen;
        }
        const HidHandle h = impl_->nextHandle++;
        impl_->handles.emplace(h, Impl::Handle{i, false});
        return h;
    }
    SetError(ErrorKind::NotFound, kTextNotFound);
    return kFailedOpen;
}

bool SimulatedPlatform::GetAttributes(HidHandle handle, HidAttributes& attributes) {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    const Impl::Interface* iface = impl_->Usable(handle);
    if (iface == nullptr) return false;
    if (!iface->settings.attributesOk) {
        SetError(ErrorKind::Other, kTextIo);
        return false;
    }
    const Impl::Device& d = impl_->devices[iface->device];
    attributes.vendorId = iface->settings.vid;
    attributes.productId = d.settings.pid;
    attributes.versionNumber = d.release;
    return true;
}

bool SimulatedPlatform::GetCaps(HidHandle handle, HidCaps& caps) {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    const Impl::Interface* iface = impl_->Usable(handle);
    if (iface == nullptr) return false;
    if (!iface->settings.capsOk) {
        SetError(ErrorKind::Other, kTextIo);
        return false;
    }
    caps = HidCaps{};
    caps.usagePage = kVendorUsagePage;
    caps.usage = iface->settings.usage;
    caps.inputReportByteLength = iface->settings.inlen;
    caps.featureReportByteLength = static_cast<std::uint16_t>(kReportLength);
    return true;
}

void SimulatedPlatform::TakeBusTime(HidHandle handle) {
    std::uint32_t ms = 0;
    {
        std::lock_guard lock(impl_->mutex);
        ms = impl_->XferMs(handle);
    }
    // Outside the lock: the transfer holds up its caller, never a caller
    // busy with another device.
    if (ms != 0) impl_->clock.SleepMs(ms);
}

bool SimulatedPlatform::SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) {
    TakeBusTime(handle);
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    if (!impl_->CheckReport("SetFeature", data, length)) return false;
    const Impl::Interface* iface = impl_->Usable(handle);
    if (iface == nullptr) return false;
    const std::size_t deviceIndex = iface->device;
    Impl::Device& d = impl_->devices[deviceIndex];
    const std::uint64_t now = impl_->clock.NowMs();

    d.lastExchange = Impl::ExchangeOf(d, data);
    if (d.setFailsLeft.erase(d.lastExchange) != 0) {
        SetError(ErrorKind::Other, kTextStalled);
        return false;
    }

    switch (data[1]) {
        case kCmdIdentify:
            d.reply.fill(0);
            if (d.settings.classCode) {
                d.reply[1] = kCmdIdentify;
                d.reply[2] = *d.settings.classCode;
            }
            d.replyReadyAtMs = now + kIdentifyDelayMs;
            break;
        case kCmdGetInfo:
            d.reply.fill(0);
            if (d.settings.infoAnswered) {
                d.reply[1] = kCmdGetInfo;
                d.reply[5] = static_cast<std::uint8_t>(d.settings.max & 0xFF);
                d.reply[6] = static_cast<std::uint8_t>(d.settings.max >> 8);
                d.reply[7] = static_cast<std::uint8_t>(d.settings.block & 0xFF);
                d.reply[8] = static_cast<std::uint8_t>(d.settings.block >> 8);
            }
            d.replyReadyAtMs = now + kGetInfoDelayMs;
            break;
        case kCmdWriteBlock: impl_->WriteBlock(deviceIndex, data); break;
        case kCmdFinish:
            ++d.record.finishes;
            d.reply.fill(0);
            impl_->GoAway(deviceIndex, impl_->ReleaseAfterFinish(d));
            break;
        default:
            d.reply.fill(0);
            d.replyReadyAtMs = now;
            break;
    }
    return true;
}

bool SimulatedPlatform::GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) {
    TakeBusTime(handle);
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    if (!impl_->CheckReport("GetFeature", data, length)) return false;
    const Impl::Interface* iface = impl_->Usable(handle);
    if (iface == nullptr) return false;
    Impl::Device& d = impl_->devices[iface->device];
    if (d.getFailsLeft.erase(d.lastExchange) != 0) {
        SetError(ErrorKind::Other, kTextStalled);
        return false;
    }
    if (impl_->clock.NowMs() < d.replyReadyAtMs) {
        std::fill(data, data + kReportLength, std::uint8_t{0});
    } else {
        std::copy(d.reply.begin(), d.reply.end(), data);
        data[0] = 0;
    }
    return true;
}

bool SimulatedPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) {
    bytesRead = 0;
    std::unique_lock lock(impl_->mutex);
    if (buffer == nullptr || length == 0) {
        SetError(ErrorKind::Other, kTextInvalid);
        return false;
    }
    if (impl_->handles.find(handle) == impl_->handles.end()) {
        SetError(ErrorKind::BadHandle, kTextBadHandle);
        return false;
    }
    // The simulated device sends no input reports, so a read only ends when
    // the device goes away or the handle is closed; both happen in calls that
    // notify, never by time passing.
    ++impl_->blockedReaders;
    impl_->readWake.wait(lock, [&] {
        const auto it = impl_->handles.find(handle);
        return impl_->shuttingDown || it == impl_->handles.end() || it->second.dead || it->second.woken;
    });
    --impl_->blockedReaders;
    const auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) {
        SetError(ErrorKind::BadHandle, kTextBadHandle);
    } else if (it->second.woken && !it->second.dead) {
        SetError(ErrorKind::Other, kTextWoken);
    } else {
        SetError(ErrorKind::DeviceGone, kTextIo);
    }
    if (impl_->shuttingDown && impl_->blockedReaders == 0) impl_->readersGone.notify_all();
    return false;
}

void SimulatedPlatform::WakeRead(HidHandle handle) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) return;
    it->second.woken = true;
    impl_->readWake.notify_all();
}

void SimulatedPlatform::Close(HidHandle handle) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->handles.erase(handle) != 0) impl_->readWake.notify_all();
}

SystemError SimulatedPlatform::LastError() { return t_lastError; }

std::vector<std::string> SimulatedPlatform::Violations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->violations;
}

DeviceRecord SimulatedPlatform::Record(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    if (index >= impl_->interfaces.size()) return {};
    const Impl::Device& d = impl_->devices[impl_->interfaces[index].device];
    DeviceRecord record = d.record;
    record.currentRelease = d.release;
    return record;
}

std::size_t SimulatedPlatform::OpenHandleCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handles.size();
}

bool SimulatedPlatform::ReadWouldFail(HidHandle handle) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->handles.find(handle);
    return it == impl_->handles.end() || it->second.dead || it->second.woken;
}

void SimulatedPlatform::Unplug(std::size_t index) {
    std::lock_guard lock(impl_->mutex);
    impl_->Refresh();
    if (index >= impl_->interfaces.size()) return;
    const std::size_t deviceIndex = impl_->interfaces[index].device;
    const Impl::Device& d = impl_->devices[deviceIndex];
    // A device that is not there cannot be pulled out again.
    if (!impl_->Present(d)) return;
    impl_->GoAway(deviceIndex, d.release);
}

std::size_t SimulatedPlatform::BlockedReadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blockedReaders;
}

}  // namespace tolv::sim
