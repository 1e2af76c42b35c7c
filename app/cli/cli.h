// The command line, `tolv-update`, as a function so tests can run it in
// process.
#pragma once

#include <ostream>

namespace tolv::cli {

// Exit codes a script can rely on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUpToDate = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitUsage = 64;

struct Terminal {
    bool stdoutIsTerminal = false;  // progress as a bar rather than lines
};

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
           Terminal terminal = {});

}  // namespace tolv::cli
