// What the command line needs from the console it runs in: whether stdout is
// a terminal (a bar rather than lines) and Ctrl-C presses as a count rather
// than the end of the process. One file per system implements
// MakeSystemConsole (console_posix.cpp: sigaction; console_windows.cpp:
// SetConsoleCtrlHandler); tests hand in their own Console and press Ctrl-C by
// adding to its count.
#pragma once

#include <atomic>
#include <memory>

namespace tolv::cli {

class Console {
public:
    virtual ~Console() = default;
    virtual bool StdoutIsTerminal() = 0;
    // Whether stdout takes the escape sequences that move the cursor, so that
    // lines can be redrawn in place: a terminal; on Windows, a console that
    // lets itself be switched to them.
    virtual bool StdoutMovesCursor() { return StdoutIsTerminal(); }
    // From now on Ctrl-C adds one to the returned count instead of ending the
    // process. The count only grows; the command decides what a press means
    // where it is.
    virtual const std::atomic<int>& CatchInterrupts() = 0;
};

std::unique_ptr<Console> MakeSystemConsole();

}  // namespace tolv::cli
