#include <windows.h>

#include <array>
#include <cerrno>
#include <ostream>
#include <streambuf>
#include <string>

#include "app/cli/console.h"
#include "device/windows/win_text.h"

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

// The errno JudgeOutput tells the ends of output by. A reader that closed
// its end of the pipe (`| head -n 1`) took what it wanted: EPIPE, as on
// Linux, keeps the command's own exit code. Windows says so with "the pipe
// is being closed" or "has been ended"; Wine, writing to a POSIX pipe, with
// "no process is on the other end".
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_NO_DATA:
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// stdout written with WriteFile on the standard handle, so that a failed
// write says why (the C runtime's std::cout only goes bad). Buffered; lines
// end in CR LF as the runtime's text mode wrote them; silent once a write
// has failed, with the error kept for the end: the command has a device to
// finish.
class HandleOutput final : public Output, private std::streambuf {
public:
    HandleOutput() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)), stream_(this) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    ~HandleOutput() override { Drain(); }

    std::ostream& Stream() override { return stream_; }
    int WriteError() const override { return error_; }

private:
    int overflow(int ch) override {
        if (!Drain()) return traits_type::eof();
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }

    int sync() override { return Drain() ? 0 : -1; }

    // Writes out what is buffered; false once any write has failed.
    bool Drain() {
        if (error_ == 0 && pptr() > pbase()) {
            std::string text;
            text.reserve(static_cast<std::size_t>(pptr() - pbase()) + 64);
            for (const char* c = pbase(); c < pptr(); ++c) {
                if (*c == '\n') text += '\r';
                text += *c;
            }
            const char* from = text.data();
            const char* const end = from + text.size();
            // A program started without a stdout.
            if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) error_ = EBADF;
            while (error_ == 0 && from < end) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(end - from);
                if (WriteFile(handle_, from, chunk, &written, nullptr) == FALSE) {
                    error_ = ErrnoOf(GetLastError());
                    break;
                }
                if (written == 0) {
                    error_ = EIO;
                    break;
                }
                from += written;
            }
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return error_ == 0;
    }

    const HANDLE handle_;
    int error_ = 0;
    std::array<char, 4096> buffer_{};
    std::ostream stream_;
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<WindowsConsole>(); }

std::unique_ptr<Output> MakeSystemStdout() { return std::make_unique<HandleOutput>(); }

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return {};
    return win::Narrow(std::wstring(name, size));
}

}  // namespace tolv::cli
