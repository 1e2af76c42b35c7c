// What the command line says, in the two forms it has: plain words for a
// person, JSON for a script. Both are built from the same facts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "device/chid.h"
#include "session/device_session.h"

namespace tolv::cli {

// The window's debug output writes the read failure as "Read Error" and the
// system's words run on; a console reader gets a separator between the two.
std::string WithSeparator(const std::string& diagnostic);

// For `status --json` and the `found` and `back` events of `update --json`.
nlohmann::json FoundJson(const DeviceFacts& facts);
// found: false, the two waiting lines, the rest null.
nlohmann::json NotFoundJson();

// One row of `list`.
std::string VerdictText(const InterfaceSurvey& row);
std::string VerdictCode(InterfaceVerdict verdict);
nlohmann::json SurveyJson(const InterfaceSurvey& row);

}  // namespace tolv::cli
