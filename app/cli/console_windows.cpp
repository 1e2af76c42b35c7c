#include <windows.h>

#include <iostream>

#include "app/cli/console.h"

namespace tolv::cli {

namespace {

Interrupts g_interrupts;

// The system calls this on a thread of its own; it only counts. Returning
// TRUE keeps the default handler from ending the process.
BOOL WINAPI CountInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupts.presses.fetch_add(1, std::memory_order_relaxed);
    return TRUE;
}

class WindowsConsole final : public Console {
public:
    WindowsConsole() {
        // Our texts are UTF-8 (device paths, the system's own words, the
        // dash in a hint); a console shows them right only in that code page.
        // Output to a file or a pipe is UTF-8 bytes either way.
        SetConsoleOutputCP(CP_UTF8);
    }

    // A console, not merely a character device (NUL is one too).
    bool StdoutIsTerminal() override {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
    }

    bool StdoutMovesCursor() override {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (GetConsoleMode(out, &mode) == FALSE) return false;
        // ENABLE_VIRTUAL_TERMINAL_PROCESSING: older consoles refuse it.
        constexpr DWORD kVirtualTerminal = 0x0004;
        return (mode & kVirtualTerminal) != 0 || SetConsoleMode(out, mode | kVirtualTerminal) != FALSE;
    }

    TerminalSize StdoutSize() override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == FALSE) return {};
        const SMALL_RECT& window = info.srWindow;
        if (window.Bottom < window.Top || window.Right < window.Left) return {};
        return {static_cast<std::size_t>(window.Bottom - window.Top + 1),
                static_cast<std::size_t>(window.Right - window.Left + 1)};
    }

    const Interrupts& CatchInterrupts() override {
        if (!installed_) installed_ = SetConsoleCtrlHandler(CountInterrupt, TRUE) != FALSE;
        return g_interrupts;
    }

private:
    bool installed_ = false;
};

// A failed write leaves std::cout bad; the C runtime does not keep why.
class StdOutput final : public Output {
public:
    std::ostream& Stream() override { return std::cout; }
    int WriteError() const override { return 0; }
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<WindowsConsole>(); }

std::unique_ptr<Output> MakeSystemStdout() { return std::make_unique<StdOutput>(); }

}  // namespace tolv::cli
