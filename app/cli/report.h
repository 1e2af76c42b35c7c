// What the command line says, in the two forms it has: plain words for a
// person, JSON for a script. Both are built from the same facts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "device/chid.h"
#include "session/device_session.h"
#include "session/facts_json.h"
#include "session/interface_words.h"

namespace tolv::cli {

// JSON as printed: a byte that is not UTF-8 (a path, a system's text) must
// not end the program; it is replaced, not thrown over.
std::string Dump(const nlohmann::json& json, int indent = -1);

// The window's debug output writes the read failure as "Read Error" and the
// system's words run on; a console reader gets a separator between the two.
std::string WithSeparator(const std::string& diagnostic);

}  // namespace tolv::cli
