// Which HID platform a command talks to: the system's devices, or the
// simulated ones a scenario describes.
#pragma once

#include <memory>
#include <string>

#include "device/clock.h"
#include "device/hid_platform.h"
#include "device/simulated/simulated_platform.h"

namespace tolv::cli {

struct PlatformChoice {
    std::unique_ptr<HidPlatform> platform;
    bool simulated = false;
    std::string error;  // a bad scenario: the parser's words
};

// The simulated devices know their firmware from the tool's own catalogue.
sim::FirmwareModel CatalogFirmwareModel();

// An empty optional scenario means the system's own HID devices.
PlatformChoice MakePlatform(const std::string* scenario, Clock& clock);

}  // namespace tolv::cli
