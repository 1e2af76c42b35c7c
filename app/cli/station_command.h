// `tolv-update station`: left running, it updates every supported device as it
// is plugged in, once per insertion, and writes each insertion's result to a
// ledger (--ledger FILE) before it shows it as done.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/shelf_command.h"

namespace tolv::cli {

struct StationCommandOptions : ShelfOptions {
    std::vector<std::string> ports;     // --port, in order; empty: every port
    std::optional<std::string> ledger;  // --ledger FILE
    std::string name;                   // --name; empty: the host's name
};

int RunStation(const std::string* scenario, const StationCommandOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace tolv::cli
