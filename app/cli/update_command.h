// `tolv-update update`: the main window's logic run in a console event loop.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>

#include "app/cli/console.h"
#include "app/cli/platform_stack.h"

namespace tolv::cli {

enum class OutputMode { Plain, Quiet, Json };

struct UpdateOptions {
    double waitSeconds = 0;            // keep searching this long for the device
    double rebootTimeoutSeconds = 30;  // for the device to go away and come back
    bool progressBar = false;          // a bar on a terminal, else a line per 10 %
    OutputMode mode = OutputMode::Plain;
    bool verbose = false;                    // the system calls' diagnostics on stderr
    std::optional<std::string> device;       // --device PATH
    const Interrupts* interrupts = nullptr;  // Ctrl-C presses and hang-ups; null when not caught
    PlatformDecoration decorate;
};

int RunUpdate(const std::string* scenario, const UpdateOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
