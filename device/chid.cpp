#include "device/chid.h"

#include <algorithm>
#include <utility>

namespace tolv {

bool IsSupportedProduct(std::uint16_t productId) {
    return std::find(std::begin(kSupportedProductIds), std::end(kSupportedProductIds), productId) !=
           std::end(kSupportedProductIds);
}

// A listing that already tells vendor and product lets us skip devices that
// cannot match without ever opening them (opening someone's keyboard can be
// refused, and is none of our business).
bool ListingRulesOut(const HidInterfaceInfo& info, std::uint16_t supportedVendorId) {
    if (info.vendorId && *info.vendorId != supportedVendorId) return true;
    if (info.productId && !IsSupportedProduct(*info.productId)) return true;
    return false;
}

CHID::CHID(HidPlatform& platform, DiagnosticSink& diagnostics, std::uint16_t supportedVendorId)
    : platform_(platform), diagnostics_(diagnostics), supportedVendorId_(supportedVendorId) {}

std::string CHID::ReportLastError(const std::string& prefix) {
    return ReportError(diagnostics_, prefix, platform_.LastError());
}

InterfaceSurvey ExamineInterface(HidPlatform& platform, const HidInterfaceInfo& info, std::uint16_t supportedVendorId,
                                 HidHandle* keep) {
    InterfaceSurvey row;
    row.info = info;
    if (ListingRulesOut(info, supportedVendorId)) {
        row.verdict = InterfaceVerdict::OtherIds;
        return row;
    }
    if (info.detailError) {
        row.verdict = InterfaceVerdict::NoDetails;
        row.error = *info.detailError;
        return row;
    }
    const HidHandle handle = platform.Open(info.path);
    if (handle == kFailedOpen) {
        row.verdict = InterfaceVerdict::CannotOpen;
        row.error = platform.LastError();
        return row;
    }
    HidAttributes attributes;
    HidCaps caps;
    if (!platform.GetAttributes(handle, attributes)) {
        row.verdict = InterfaceVerdict::NoAttributes;
        row.error = platform.LastError();
    } else {
        row.attributes = attributes;
        if (attributes.vendorId != supportedVendorId || !IsSupportedProduct(attributes.productId)) {
            row.verdict = InterfaceVerdict::OtherIds;
        } else if (!platform.GetCaps(handle, caps)) {
            // Without capabilities we cannot know the collection or its read
            // length: not usable.
            row.verdict = InterfaceVerdict::NoCaps;
            row.error = platform.LastError();
        } else {
            row.caps = caps;
            row.verdict = caps.usage == kUsableUsage ? InterfaceVerdict::Accepted : InterfaceVerdict::OtherUsage;
        }
    }
    if (row.verdict == InterfaceVerdict::Accepted && keep != nullptr) {
        *keep = handle;
    } else {
        platform.Close(handle);
    }
    return row;
}

HidConnection& HidConnection::operator=(HidConnection&& other) noexcept {
    if (this == &other) return *this;
    Close();
    platform_ = other.platform_;
    readHandle = other.readHandle;
    controlHandle = other.controlHandle;
    releaseNumber = other.releaseNumber;
    matchedProductId = other.matchedProductId;
    inputReportLength = other.inputReportLength;
    device = std::move(other.device);
    other.readHandle = kNoHandle;
    other.controlHandle = kNoHandle;
    return *this;
}

void HidConnection::Close() {
    CloseReadHandle();
    if (controlHandle != kNoHandle && platform_ != nullptr) platform_->Close(controlHandle);
    controlHandle = kNoHandle;
}

void HidConnection::CloseReadHandle() {
    if (IsOpenHandle(readHandle) && platform_ != nullptr) platform_->Close(readHandle);
    readHandle = kNoHandle;
}

bool IsCandidate(const InterfaceSurvey& examined) {
    return examined.attributes.has_value() && examined.verdict != InterfaceVerdict::OtherIds;
}

bool CHID::FindDevice() {
    // Every search starts from a cleared identity, so a device that comes back
    // with another release number is reported with the new one. The handles
    // of a connection are the monitor's business, not the search's.
    // A window waiting for its device searches every 100 ms; where the
    // platform can tell that nothing came, went or changed its access since
    // a search that found nothing, this one lists nothing either (a
    // platform that cannot tell says "changed" every time).
    const std::uint64_t changes = platform_.Changes();
    if (foundNothingAt_ == changes) return false;
    foundNothingAt_.reset();
    Search search;
    // An interface of ours that could not be opened or read may be one a
    // moment later (Windows still setting it up, udev not done with its
    // access) without any news of it: then every tick searches again.
    bool mayPass = false;
    for (const HidInterfaceInfo& info : platform_.ListInterfaces()) {
        // Most of what a machine lists is another maker's and said so in
        // the listing: passed over before any work is spent on it.
        if (ListingRulesOut(info, supportedVendorId_)) continue;
        HidHandle searchHandle = kNoHandle;
        const InterfaceSurvey examined = ExamineInterface(platform_, info, supportedVendorId_, &searchHandle);
        switch (examined.verdict) {
            case InterfaceVerdict::NoDetails:
            case InterfaceVerdict::CannotOpen:
            case InterfaceVerdict::NoAttributes:
            case InterfaceVerdict::NoCaps: mayPass = true; break;
            default: break;
        }
        // A device that cannot be ours is passed over before anything about
        // it is reported: a keyboard with an odd descriptor is not our news.
        if (examined.verdict == InterfaceVerdict::NoDetails) {
            ReportError(diagnostics_, "SetupDiGetDeviceInterfaceDetail: ", examined.error);
            continue;
        }
        if (examined.verdict == InterfaceVerdict::CannotOpen) {
            ReportError(diagnostics_, "CreateFile: ", examined.error);
            continue;
        }
        if (!IsCandidate(examined)) continue;

        ReadDeviceCaps(examined, search);
        if (search.capabilityState != kCapsUsable) continue;

        HidConnection accepted(platform_);
        accepted.controlHandle = searchHandle;
        accepted.readHandle = platform_.Open(info.path);
        if (accepted.readHandle == kFailedOpen) {
            // Accepted all the same: the monitor's first read fails on this
            // handle and ends the connection.
            ReportLastError("CreateFile Control: ");
        }
        accepted.releaseNumber = search.releaseNumber;
        accepted.matchedProductId = examined.attributes->productId;
        accepted.inputReportLength = search.caps.inputReportByteLength;
        accepted.device = info;
        connection = std::move(accepted);
        ++connectionSerial;
        return true;
    }
    if (!mayPass) foundNothingAt_ = changes;
    return false;
}

void CHID::ReadDeviceCaps(const InterfaceSurvey& examined, Search& search) const {
    // Only the first matching interface of a search gives the release number,
    // even when its usage rules it out and a later collection is accepted.
    if (search.vendorId == 0) {
        search.releaseNumber = examined.attributes->versionNumber;
        search.vendorId = supportedVendorId_;
    }
    if (examined.caps) search.caps = *examined.caps;
    // Usable is the examination's word, so that the search and `list` can
    // never disagree about an interface.
    search.capabilityState = examined.verdict == InterfaceVerdict::Accepted ? kCapsUsable : kCapsNotUsable;
}

std::vector<InterfaceSurvey> SurveyInterfaces(HidPlatform& platform, std::uint16_t supportedVendorId, bool keepUsable) {
    std::vector<InterfaceSurvey> result;
    bool haveAccepted = false;
    for (const HidInterfaceInfo& info : platform.ListInterfaces()) {
        HidHandle kept = kNoHandle;
        InterfaceSurvey row = ExamineInterface(platform, info, supportedVendorId, keepUsable ? &kept : nullptr);
        if (IsOpenHandle(kept)) row.kept = std::make_shared<KeptHandle>(platform, kept);
        // The search takes the first usable interface and looks no further.
        if (row.verdict == InterfaceVerdict::Accepted) {
            if (haveAccepted) row.verdict = InterfaceVerdict::UsableNotChosen;
            haveAccepted = true;
        }
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace tolv
