// The device record and the search for a supported device among the HID
// interfaces present.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/diagnostics.h"
#include "device/hid_platform.h"
#include "tolv_config.h"

namespace tolv {

class CReadThread;

// Only the top-level collection with this usage carries the update protocol.
inline constexpr std::uint16_t kUsableUsage = 0;
inline constexpr std::uint8_t kCapsUsable = 0;
inline constexpr std::uint8_t kCapsNotUsable = 0xFF;

bool IsSupportedProduct(std::uint16_t productId);

// True when what the listing already tells (vendor, product) shows that the
// interface cannot be one of ours; nothing is opened to find out.
bool ListingRulesOut(const HidInterfaceInfo& info, std::uint16_t supportedVendorId);

// What the examination of one interface makes of it; the search and `list`
// both go by it, so what `list` calls usable is what the search accepts.
enum class InterfaceVerdict {
    Accepted,         // usable, and the first such: the one the search takes
    UsableNotChosen,  // would do, but an earlier interface wins
    OtherIds,         // another vendor or product
    OtherUsage,       // right device, wrong top-level collection
    CannotOpen,
    NoDetails,  // the platform could not describe it
    NoAttributes,
    NoCaps,
};

// A handle a look opened on an interface it found usable, kept open for the
// connection that takes the device: the node is then opened once for each of
// the connection's handles, not once more for the look (an open of a USB
// device's node is what takes the time of a plug-in). Closed when the last
// holder lets go of it untaken. Any thread.
class KeptHandle {
public:
    KeptHandle(HidPlatform& platform, HidHandle handle) : platform_(platform), handle_(handle) {}
    ~KeptHandle() {
        if (IsOpenHandle(handle_)) platform_.Close(handle_);
    }
    KeptHandle(const KeptHandle&) = delete;
    KeptHandle& operator=(const KeptHandle&) = delete;
    // The handle, to the one who asks first; kNoHandle to everyone after.
    HidHandle Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(handle_, kNoHandle);
    }

private:
    std::mutex mutex_;
    HidPlatform& platform_;
    HidHandle handle_;
};

struct InterfaceSurvey {
    HidInterfaceInfo info;
    std::optional<HidAttributes> attributes;
    std::optional<HidCaps> caps;
    InterfaceVerdict verdict = InterfaceVerdict::OtherIds;
    SystemError error;  // for CannotOpen and friends
    // A usable interface's handle, when the look was asked to keep it.
    std::shared_ptr<KeptHandle> kept;
};

// One examination of one interface: listing, open, attributes, capabilities,
// and the verdict they add up to (Accepted for any usable one). Every handle
// it opens is closed again, except a usable interface's when `keep` is given:
// that one is handed over through it.
InterfaceSurvey ExamineInterface(HidPlatform& platform, const HidInterfaceInfo& info, std::uint16_t supportedVendorId,
                                 HidHandle* keep = nullptr);

// True when the examination got as far as the IDs and they are ours: an
// interface of a supported device, whatever its collection.
bool IsCandidate(const InterfaceSurvey& examined);

// What one connection holds, from the search that makes it to the monitor's
// hand-over that ends it. The UI thread alone writes it; the monitor gets
// its read handle and read length when it is made.
// The two handles of one connection and what the search learnt with them.
// It owns the handles it was given: it closes them when it is closed, when
// another connection takes its place, and when it goes. Move-only, so that
// no two records ever close the same handle.
class HidConnection {
public:
    HidConnection() = default;
    explicit HidConnection(HidPlatform& platform) : platform_(&platform) {}
    HidConnection(HidConnection&& other) noexcept { *this = std::move(other); }
    HidConnection& operator=(HidConnection&& other) noexcept;
    HidConnection(const HidConnection&) = delete;
    HidConnection& operator=(const HidConnection&) = delete;
    ~HidConnection() { Close(); }

    // Both handles; afterwards the record holds none.
    void Close();
    // The read handle alone: a monitor blocked in a read on a simulated
    // device wakes when it is closed (a real one only when the device goes).
    void CloseReadHandle();

    HidHandle readHandle = kNoHandle;     // the connection monitor's
    HidHandle controlHandle = kNoHandle;  // every feature exchange goes through it
    std::int32_t releaseNumber = 0;       // of the first matching interface of the search that made it
    std::int32_t matchedProductId = 0;
    std::int32_t inputReportLength = 0;
    HidInterfaceInfo device;  // the accepted interface as listed: path, location, serial

private:
    HidPlatform* platform_ = nullptr;  // where the handles were opened; null: they are not ours to close
};

// The one connection to the device. The search makes the connection; the
// feature exchanges take the control handle from it at every call, and the
// connection monitor's hand-over clears the two handles when the device goes.
class CHID {
public:
    CHID(HidPlatform& platform, DiagnosticSink& diagnostics, std::uint16_t supportedVendorId);
    CHID(const CHID&) = delete;
    CHID& operator=(const CHID&) = delete;

    // One pass over the present interfaces; true when a supported, usable one
    // was accepted and its connection is in the record.
    bool FindDevice();
    // prefix + the system's text for this thread's last error, to diagnostics.
    std::string ReportLastError(const std::string& prefix);

    HidPlatform& Platform() const { return platform_; }
    DiagnosticSink& Diagnostics() const { return diagnostics_; }
    std::uint16_t SupportedVendorId() const { return supportedVendorId_; }
    bool IsConnected() const { return connection.controlHandle != kNoHandle; }

    HidConnection connection;
    std::shared_ptr<CReadThread> monitor;  // of the current connection
    // Counts connections, so a monitor's hand-over can tell whether the
    // handles it is about to close are still its own.
    std::uint64_t connectionSerial = 0;

private:
    // The working values of one search; they live as long as FindDevice runs.
    struct Search {
        std::int32_t vendorId = 0;  // 0 until an identity is captured in this search
        std::int32_t releaseNumber = 0;
        std::uint8_t capabilityState = kCapsNotUsable;
        HidCaps caps{};  // of the interface examined last
    };
    // Identity (once per search) and capabilities of the interface under
    // examination.
    void ReadDeviceCaps(const InterfaceSurvey& examined, Search& search) const;

    HidPlatform& platform_;
    DiagnosticSink& diagnostics_;
    std::uint16_t supportedVendorId_;
    // The platform's Changes() before the last search, when it found
    // nothing: until it moves, another search would find nothing again.
    std::optional<std::uint64_t> foundNothingAt_;
};

// What the search makes of every present interface, for `tolv-update list`:
// the same examination, but nothing is accepted and every handle is closed,
// unless `keepUsable`: then each usable interface keeps its handle (`kept`).
std::vector<InterfaceSurvey> SurveyInterfaces(HidPlatform& platform, std::uint16_t supportedVendorId,
                                              bool keepUsable = false);

}  // namespace tolv
