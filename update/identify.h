// What kind of device is connected and what its firmware version means.
#pragma once

#include <string>

#include "device/chid.h"
#include "device/feature_report.h"
#include "update/catalog.h"

namespace tolv {

inline constexpr const char* kTextReadyToUpdate = "FW ready to update";
inline constexpr const char* kTextUpToDate = "FW up to date";
inline constexpr const char* kTextNotSupported = "HW not supported, can not update";

// Identify the device: class code 3 means kind 3; otherwise the product ID
// decides (0x1001 is kind 2, the others kind 18).
DeviceKind QueryDeviceKind(FeatureChannel& channel, const CHID& hid);

struct DeviceStatus {
    DeviceKind kind = kKindNone;
    std::string deviceLine;
    std::string stateLine;
    bool offerUpdate = false;
    bool upToDate = false;  // at the release the kind's image brings
};

// "Device Connected - FW Version: %2X.%.2X" of a release number.
std::string FormatDeviceLine(std::int32_t releaseNumber);
// The state line for a kind at a release, and whether to offer the update.
DeviceStatus JudgeRelease(DeviceKind kind, std::int32_t releaseNumber);

DeviceStatus ShowDeviceStatus(FeatureChannel& channel, const CHID& hid);

}  // namespace tolv
