// The command line, `tolv-update`, as a function so tests can run it in
// process.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "app/cli/console.h"
#include "device/hid_platform.h"

namespace tolv::cli {

// Exit codes a script can rely on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUpToDate = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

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
