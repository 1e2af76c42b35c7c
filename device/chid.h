// The device record and the search for a supported device among the HID
// interfaces present.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The one connection to the device. A plain record: the search fills it, the
// feature exchanges take the control handle from it at every call, and the
// connection monitor's hand-over clears the two handles when the device goes.
class CHID {
public:
    CHID(HidPlatform& platform, DiagnosticSink& diagnostics, std::uint16_t supportedVendorId);
    CHID(const CHID&) = delete;
    CHID& operator=(const CHID&) = delete;

    // One pass over the present interfaces; true when a supported, usable one
    // was accepted and its two handles are in the record.
    bool FindDevice();
    // Identity (once per search) and capabilities of the interface under
    // examination. Only FindDevice calls it.
    void ReadDeviceCaps();
    // prefix + the system's text for this thread's last error, to diagnostics.
    std::string ReportLastError(const std::string& prefix);

    HidPlatform& Platform() const { return platform_; }
    DiagnosticSink& Diagnostics() const { return diagnostics_; }
    std::uint16_t SupportedVendorId() const { return supportedVendorId_; }
    bool IsConnected() const { return controlHandle != kNoHandle; }

    // --- the record ---
    std::int32_t releaseNumber = 0;  // of the first matching interface in the latest search
    std::int32_t vendorId = 0;       // 0 until an identity is captured in this search
    std::uint8_t capabilityState = kCapsNotUsable;
    HidCaps caps{};                               // of the interface examined last
    std::optional<std::string> interfaceDetail;   // path under examination; one step of the search
    HidHandle searchHandle = kNoHandle;
    HidHandle readHandle = kNoHandle;             // the connection monitor's
    HidHandle controlHandle = kNoHandle;          // every feature exchange goes through it
    std::int32_t inputReportLength = 0;
    std::shared_ptr<CReadThread> monitor;         // of the current connection
    HidAttributes attributes{};
    std::int32_t matchedProductId = 0;
    // Counts connections, so a monitor's hand-over can tell whether the
    // handles it is about to close are still its own.
    std::uint64_t connectionSerial = 0;

private:
    void RejectInterface();

    HidPlatform& platform_;
    DiagnosticSink& diagnostics_;
    std::uint16_t supportedVendorId_;
};

// What the search makes of every present interface, for `tolv-update list`.
// Examines each interface the way FindDevice does, but accepts none: every
// handle it opens is closed again.
enum class InterfaceVerdict {
    Accepted,         // the one FindDevice would take
    UsableNotChosen,  // would do, but an earlier interface wins
    OtherIds,         // another vendor or product
    OtherUsage,       // right device, wrong top-level collection
    CannotOpen,
    NoDetails,        // the platform could not describe it
    NoAttributes,
    NoCaps,
};

struct InterfaceSurvey {
    HidInterfaceInfo info;
    std::optional<HidAttributes> attributes;
    std::optional<HidCaps> caps;
    InterfaceVerdict verdict = InterfaceVerdict::OtherIds;
    SystemError error;  // for CannotOpen and friends
};

std::vector<InterfaceSurvey> SurveyInterfaces(HidPlatform& platform, std::uint16_t supportedVendorId);

}  // namespace tolv
