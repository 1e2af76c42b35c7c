/*
 * Turns JSON and diagnostic lines into text fit for printing.
 */
#include "app/cli/report.h"

namespace tolv::cli {

std::string Dump(const nlohmann::json& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WithSeparator(const std::string& diagnostic) {
    static const std::string kBarePrefix = "Read Error";
    // The size test keeps the index in range: "Read Error5" becomes "Read Error: 5", while a bare
    // "Read Error" passes unchanged.
    if (diagnostic.size() > kBarePrefix.size() && diagnostic.compare(0, kBarePrefix.size(), kBarePrefix) == 0 &&
        diagnostic[kBarePrefix.size()] != ':') {
        return kBarePrefix + ": " + diagnostic.substr(kBarePrefix.size());
    }
    return diagnostic;
}

}  // namespace tolv::cli
