// `tolv-update update`: the main window's logic run in a console event loop.
#pragma once

#include <ostream>
#include <string>

namespace tolv::cli {

struct UpdateOptions {
    double waitSeconds = 0;             // keep searching this long for the device
    double rebootTimeoutSeconds = 30;   // for the device to go away and come back
    bool progressBar = false;           // a bar on a terminal, else a line per 10 %
};

int RunUpdate(const std::string* scenario, const UpdateOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
