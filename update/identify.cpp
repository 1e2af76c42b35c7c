/*
 * Turns a connected device into the status to show. The device's own class reply settles the kind
 * first, the matched product ID only otherwise; the catalog row of that kind then sorts the
 * release number into update, up to date or not supported.
 */
#include "update/identify.h"

#include <cstdio>

#include "tolv_config.h"

namespace tolv {

DeviceKind QueryDeviceKind(FeatureChannel& channel, const CHID& hid) {
    if (IdentifyReportsClass3(channel)) return kKind3;
    return ProductKindOf(hid.connection.matchedProductId) == 2 ? kKind2 : kKind18;
}

std::string FormatDeviceLine(std::int32_t releaseNumber) {
    char text[64];
    // Release 0x0105 reads " 1.05": a space pads the high byte, a zero the low one.
    std::snprintf(text, sizeof text, "Device Connected - FW Version: %2X.%.2X",
                  static_cast<unsigned>(releaseNumber >> 8), static_cast<unsigned>(releaseNumber % 256));
    return text;
}

DeviceStatus JudgeRelease(DeviceKind kind, std::int32_t releaseNumber) {
    DeviceStatus status;
    status.kind = kind;
    status.deviceLine = FormatDeviceLine(releaseNumber);
    const CatalogRow* row = FindCatalogRow(kind);
    // Both ends count, and this range wins over upToDate if they overlap.
    if (row != nullptr && releaseNumber >= row->updateFrom && releaseNumber <= row->updateTo) {
        status.stateLine = kTextReadyToUpdate;
        status.offerUpdate = true;
    } else if (row != nullptr && releaseNumber == row->upToDate) {
        status.stateLine = kTextUpToDate;
        status.upToDate = true;
    } else {
        // A kind without a catalog row ends here too.
        status.stateLine = kTextNotSupported;
    }
    return status;
}

DeviceStatus ShowDeviceStatus(FeatureChannel& channel, const CHID& hid) {
    return JudgeRelease(QueryDeviceKind(channel, hid), hid.connection.releaseNumber);
}

}  // namespace tolv
