// `tolv-update station`: left running, it updates every supported device as it
// is plugged in, once per insertion, and writes each insertion's result to a
// ledger (--ledger FILE) before it shows it as done.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "app/cli/update_command.h"
#include "session/station_settings.h"

namespace tolv::cli {

struct StationCommandOptions {
    // How it prints and what stops it, as for one device's update; its
    // progressBar means the rows are drawn in place.
    UpdateOptions update;
    // --ledger (empty: none), --port, --name, --jobs and --reboot-timeout.
    StationSettings station;
    // With progressBar: the window's size now, asked at every redraw.
    std::function<TerminalSize()> terminalSize;
};

int RunStation(const std::string* scenario, const StationCommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
