#include "device/chid.h"

#include <algorithm>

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

void CHID::RejectInterface() {
    platform_.Close(searchHandle);
    interfaceDetail.reset();
    searchHandle = kNoHandle;
}

bool CHID::FindDevice() {
    // Every search starts from a cleared identity, so a device that comes back
    // with another release number is reported with the new one. The handles
    // of a connection are the monitor's business, not the search's.
    interfaceDetail.reset();
    searchHandle = kNoHandle;
    capabilityState = kCapsNotUsable;
    vendorId = 0;
    releaseNumber = 0;

    const std::vector<HidInterfaceInfo> deviceInfoSet = platform_.ListInterfaces();
    bool accepted = false;
    for (const HidInterfaceInfo& info : deviceInfoSet) {
        // A device that cannot be ours is passed over before anything about
        // it is reported: a keyboard with an odd descriptor is not our news.
        if (ListingRulesOut(info, supportedVendorId_)) continue;
        if (info.detailError) {
            ReportError(diagnostics_, "SetupDiGetDeviceInterfaceDetail: ", *info.detailError);
            continue;
        }
        interfaceDetail = info.path;

        searchHandle = platform_.Open(info.path);
        if (searchHandle == kFailedOpen) {
            ReportLastError("CreateFile: ");
            interfaceDetail.reset();
            searchHandle = kNoHandle;
            continue;
        }

        attributes = HidAttributes{};
        if (!platform_.GetAttributes(searchHandle, attributes)) {
            RejectInterface();
            continue;
        }
        if (attributes.vendorId != supportedVendorId_ || !IsSupportedProduct(attributes.productId)) {
            RejectInterface();
            continue;
        }

        matchedProductId = attributes.productId;
        ReadDeviceCaps();
        if (capabilityState != kCapsUsable) {
            RejectInterface();
            continue;
        }

        controlHandle = searchHandle;
        readHandle = platform_.Open(info.path);
        if (readHandle == kFailedOpen) {
            // Accepted all the same: the monitor's first read fails on this
            // handle and ends the connection.
            ReportLastError("CreateFile Control: ");
        }
        ++connectionSerial;
        interfaceDetail.reset();
        searchHandle = kNoHandle;
        accepted = true;
        break;
    }
    return accepted;
}

void CHID::ReadDeviceCaps() {
    // Only the first matching interface of a search gives the release number,
    // even when its usage rules it out and a later collection is accepted.
    if (vendorId == 0) {
        releaseNumber = attributes.versionNumber;
        vendorId = supportedVendorId_;
    }
    HidCaps found{};
    if (platform_.GetCaps(searchHandle, found)) {
        caps = found;
        if (caps.usage == kUsableUsage) {
            capabilityState = kCapsUsable;
            inputReportLength = caps.inputReportByteLength;
        } else {
            capabilityState = kCapsNotUsable;
        }
    } else {
        // Without capabilities we cannot know the collection or its read
        // length: treat it as not usable.
        capabilityState = kCapsNotUsable;
    }
}

std::vector<InterfaceSurvey> SurveyInterfaces(HidPlatform& platform, std::uint16_t supportedVendorId) {
    std::vector<InterfaceSurvey> result;
    bool haveAccepted = false;
    for (const HidInterfaceInfo& info : platform.ListInterfaces()) {
        InterfaceSurvey row;
        row.info = info;
        if (ListingRulesOut(info, supportedVendorId)) {
            row.verdict = InterfaceVerdict::OtherIds;
            result.push_back(std::move(row));
            continue;
        }
        if (info.detailError) {
            row.verdict = InterfaceVerdict::NoDetails;
            row.error = *info.detailError;
            result.push_back(std::move(row));
            continue;
        }
        const HidHandle handle = platform.Open(info.path);
        if (handle == kFailedOpen) {
            row.verdict = InterfaceVerdict::CannotOpen;
            row.error = platform.LastError();
            result.push_back(std::move(row));
            continue;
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
                row.verdict = InterfaceVerdict::NoCaps;
                row.error = platform.LastError();
            } else {
                row.caps = caps;
                if (caps.usage != kUsableUsage) {
                    row.verdict = InterfaceVerdict::OtherUsage;
                } else {
                    row.verdict = haveAccepted ? InterfaceVerdict::UsableNotChosen : InterfaceVerdict::Accepted;
                    haveAccepted = true;
                }
            }
        }
        platform.Close(handle);
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace tolv
