// A device's facts and results as JSON, in one shape for every reader: the
// command line's output and events, and the ledger's records.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "device/chid.h"
#include "session/device_session.h"
#include "session/run_outcome.h"

namespace tolv {

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
// What the system could not tell, or the device does not have.
nlohmann::json TextOrNull(const std::string& text);
// "1.37", or null for a release never seen.
nlohmann::json VersionJson(std::int32_t release);

// For `status --json` and the `found` and `back` events of `update --json`.
nlohmann::json FoundJson(const DeviceFacts& facts);
// found: false, the two waiting lines, the rest null.
nlohmann::json NotFoundJson();
// One row of `list`.
nlohmann::json SurveyJson(const InterfaceSurvey& row);
// The `result` event of a device on a shelf or at a station.
nlohmann::json ResultJson(const DeviceResult& result);

}  // namespace tolv
