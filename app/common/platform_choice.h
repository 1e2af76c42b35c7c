// The one place that decides which HID platform a program talks to: the
// system's devices (hidraw on Linux, SetupAPI and hid.dll on Windows), or the
// simulated ones a scenario describes. Every program uses it: the command
// line, the windows and the tests.
#pragma once

#include <memory>
#include <string>

#include "device/clock.h"
#include "device/hid_platform.h"
#include "device/simulated/simulated_platform.h"

namespace tolv::app {

struct PlatformChoice {
    std::unique_ptr<HidPlatform> platform;
    bool simulated = false;
    std::string error;  // a bad scenario: the parser's words
};

// The simulated devices know their firmware from the tool's own catalogue.
sim::FirmwareModel CatalogFirmwareModel();

// The system's own HID devices; the build links the file for its platform.
std::unique_ptr<HidPlatform> MakeSystemPlatform();

// A null scenario means the system's own HID devices.
PlatformChoice MakePlatform(const std::string* scenario, Clock& clock);

// The parser's words for a scenario it cannot read, empty for a good one: a
// command asks before it makes any file (a recording, a ledger), so that a
// typing error leaves nothing behind.
std::string ScenarioError(const std::string& scenario);

}  // namespace tolv::app
