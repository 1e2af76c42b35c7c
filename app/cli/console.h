// What the command line needs from the console it runs in: whether stdout is
// a terminal (a bar rather than lines), Ctrl-C presses and hang-ups as counts
// rather than the end of the process, and stdout as a stream whose failure
// is told rather than fatal. One file per system implements
// MakeSystemConsole and MakeSystemStdout (console_posix.cpp: sigaction and
// write(2); console_windows.cpp: SetConsoleCtrlHandler and the C++ stream);
// tests hand in their own Console and press Ctrl-C by adding to its count.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "session/stop_weigher.h"

namespace tolv::cli {

// Both counts only grow; the command decides what each means where it is.
struct Interrupts {
    std::atomic<int> presses{0};  // Ctrl-C
    std::atomic<int> hangUps{0};  // the terminal went away (none on Windows)
    // Asked to end (SIGTERM: `kill`, `timeout`, a service manager). Like a
    // first Ctrl-C, but never a second: whoever sends it twice has not
    // chosen a partial image.
    std::atomic<int> terminations{0};

    // Anything that asks the command to wind down.
    int Any() const { return presses.load() + hangUps.load() + terminations.load(); }
};

// The requests to stop as the stop's weighing (session/stop_weigher.h)
// counts them; none when `interrupts` is null (none are caught).
inline StopSignals SignalsOf(const Interrupts* interrupts) {
    if (interrupts == nullptr) return {};
    return {&interrupts->presses, &interrupts->hangUps, &interrupts->terminations};
}

// Lines and columns of the window stdout shows in; 0 when not known.
struct TerminalSize {
    std::size_t rows = 0;
    std::size_t columns = 0;
};

class Console {
public:
    virtual ~Console() = default;
    virtual bool StdoutIsTerminal() = 0;
    // Whether stdout takes the escape sequences that move the cursor, so that
    // lines can be redrawn in place: a terminal; on Windows, a console that
    // lets itself be switched to them.
    virtual bool StdoutMovesCursor() { return StdoutIsTerminal(); }
    // What lines drawn in place must fit in: more lines than rows cannot
    // be reached again by moving the cursor up, a longer line wraps.
    virtual TerminalSize StdoutSize() { return {}; }
    // From now on Ctrl-C and a hang-up add to the returned counts instead of
    // ending the process.
    virtual const Interrupts& CatchInterrupts() = 0;
};

std::unique_ptr<Console> MakeSystemConsole();

// The computer's name, for a station that was given none; empty when the
// system does not say.
std::string HostName();

// Where the command's output goes. A write that fails stops the writing
// (the stream goes bad) and never the process: an update must not end
// between two blocks because nobody reads its progress any more.
class Output {
public:
    virtual ~Output() = default;
    virtual std::ostream& Stream() = 0;
    // The errno of the first write that failed; 0 when none failed or the
    // system does not tell.
    virtual int WriteError() const = 0;
};

std::unique_ptr<Output> MakeSystemStdout();

}  // namespace tolv::cli
