// What the command line says, in the two forms it has: plain words for a
// person, JSON for a script. Both are built from the same facts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "device/chid.h"

namespace tolv::cli {

// Said beside the window's own message when the device was pulled out
// during the download: the window then shows only the failed exchange.
inline constexpr const char* kTextWentAway = "the device went away during the download";

// "1.37" for release 0x0137: the window's version without its padding.
std::string VersionText(std::int32_t release);

// The window's debug output writes the read failure as "Read Error" and the
// system's words run on; a console reader gets a separator between the two.
std::string WithSeparator(const std::string& diagnostic);

// What is known of a connected device, for `status --json` and the `found`
// event of `update --json`.
struct DeviceFacts {
    std::string deviceLine;
    std::string stateLine;
    std::int32_t release = 0;
    std::int32_t kind = 0;
    bool updateOffered = false;
    std::string path;
    std::string location;  // empty: unknown
    std::string serial;    // empty: none
};

nlohmann::json FoundJson(const DeviceFacts& facts);
// found: false, the two waiting lines, the rest null.
nlohmann::json NotFoundJson();

// One row of `list`.
std::string VerdictText(const InterfaceSurvey& row);
std::string VerdictCode(InterfaceVerdict verdict);
nlohmann::json SurveyJson(const InterfaceSurvey& row);

}  // namespace tolv::cli
