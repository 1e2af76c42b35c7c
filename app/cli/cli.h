// The command line, `tolv-update`, as a function so tests can run it in
// process.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "app/cli/console.h"
#include "app/common/exit_codes.h"
#include "device/hid_platform.h"

namespace tolv::cli {

struct CliEnvironment {
    // Null: stdout is no terminal and Ctrl-C is left to the system.
    Console* console = nullptr;
    // Wraps the platform a command is about to talk to (the simulated one
    // under --simulate). Tests watch and bend the devices through it; the
    // wrapper goes before the platform does.
    std::function<std::unique_ptr<HidPlatform>(HidPlatform&)> decorate;
    // Why a write to `out` failed (an errno value, 0: not known); asked
    // only when the stream went bad. Null: never known.
    std::function<int()> outputError = nullptr;
};

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           const CliEnvironment& environment = {});

}  // namespace tolv::cli
