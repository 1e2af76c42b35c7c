// What the window tests share: programs started as processes, their
// windows found and read through the Win32 API only (as a screen reader or a
// user meets them), clicks, message boxes, and screenshots of a window as it
// is on the screen.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/windows/win_text.h"

namespace tolv::guitest {

// The programs' folder and where the screenshots go (the command line's
// BINDIR and SHOTDIR).
inline std::wstring g_binDir;
inline std::wstring g_shotDir;

// Generous: a Wine process start can take seconds on a loaded machine. A
// wait that runs out fails the test with what it saw.
constexpr DWORD kStartTimeoutMs = 60'000;
constexpr DWORD kStateTimeoutMs = 30'000;
constexpr DWORD kExitTimeoutMs = 20'000;

inline std::string Utf8(const std::wstring& text) { return tolv::win::Narrow(text); }

inline double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::wstring WindowText(HWND window) {
    wchar_t text[512] = {};
    // Across processes GetWindowTextW does not ask the window; WM_GETTEXT does.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &ignored);
    return text;
}

inline std::wstring ClassName(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

class Process {
public:
    Process(const std::wstring& exe, const std::wstring& arguments) {
        std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &info_) != 0;
    }
    ~Process() {
        if (!started_) return;
        // A test that failed half-way leaves nothing running.
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(info_.hProcess, 99);
            WaitForSingleObject(info_.hProcess, kExitTimeoutMs);
        }
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return started_; }
    DWORD Id() const { return info_.dwProcessId; }
    // The exit code, or -1 when it has not ended in time.
    long WaitForExit(DWORD timeoutMs) const {
        if (WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION info_{};
};

inline DWORD ProcessOf(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// Polls until found() gives a window or time runs out.
inline HWND WaitForWindow(const std::function<HWND()>& found, DWORD timeoutMs) {
    const double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (const HWND window = found()) return window;
        Sleep(20);
    }
    return nullptr;
}

// The process's visible top-level window with this caption.
inline HWND FindTopWindow(DWORD process, const wchar_t* caption, DWORD timeoutMs = kStartTimeoutMs) {
    return WaitForWindow(
        [process, caption]() -> HWND {
            HWND window = nullptr;
            while ((window = FindWindowExW(nullptr, window, nullptr, caption)) != nullptr) {
                if (ProcessOf(window) == process && IsWindowVisible(window)) return window;
            }
            return nullptr;
        },
        timeoutMs);
}

// A top-level dialog of the process other than the main window: a message
// box.
inline HWND FindMessageBox(DWORD process, HWND mainWindow, DWORD timeoutMs) {
    struct Search {
        DWORD process;
        HWND mainWindow;
        HWND found;
    };
    return WaitForWindow(
        [&]() -> HWND {
            Search search{process, mainWindow, nullptr};
            EnumWindows(
                [](HWND window, LPARAM param) -> BOOL {
                    auto* s = reinterpret_cast<Search*>(param);
                    if (window != s->mainWindow && ProcessOf(window) == s->process && IsWindowVisible(window) &&
                        ClassName(window) == L"#32770") {
                        s->found = window;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&search));
            return search.found;
        },
        timeoutMs);
}

inline std::vector<HWND> Children(HWND parent, const std::wstring& className) {
    struct Search {
        std::wstring className;
        std::vector<HWND> found;
    } search{className, {}};
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            if (_wcsicmp(ClassName(window).c_str(), s->className.c_str()) == 0) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The window as it is on the screen, into SHOTDIR/NAME.bmp.
inline void SaveScreenshot(HWND window, const std::string& name) {
    if (g_shotDir.empty()) return;
    RECT rect{};
    GetWindowRect(window, &rect);
    // A maximised window's frame lies outside the screen; a copy from
    // beyond its edge comes back black, so only what is on it is taken.
    const RECT screenRect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                          GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                          GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    IntersectRect(&rect, &rect, &screenRect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return;
    Sleep(150);  // let the last change be painted

    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);

    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    const int stride = (width * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<std::size_t>(stride) * height);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream out(std::filesystem::path(g_shotDir + L"\\" + tolv::win::Widen(name) + L".bmp"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

inline COLORREF ScreenPixelInClient(HWND window, int x, int y) {
    POINT point{x, y};
    ClientToScreen(window, &point);
    const HDC screen = GetDC(nullptr);
    const COLORREF colour = GetPixel(screen, point.x, point.y);
    ReleaseDC(nullptr, screen);
    return colour;
}

// A click as the button gets it from the mouse; bounded, because a click
// that opens a message box does not return until the box is closed.
inline void Click(HWND button) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, &ignored);
}

// The visible buttons of a message box, by their text without the
// mnemonic's ampersand.
inline std::map<std::wstring, HWND> BoxButtons(HWND box) {
    std::map<std::wstring, HWND> buttons;
    for (const HWND b : Children(box, L"Button")) {
        if (!IsWindowVisible(b)) continue;
        std::wstring text = WindowText(b);
        std::erase(text, L'&');
        buttons[text] = b;
    }
    return buttons;
}

inline std::wstring BoxText(HWND box) {
    std::wstring text;
    for (const HWND t : Children(box, L"Static")) text += WindowText(t);
    return text;
}

// What the window answers when the session is about to end: TRUE lets it.
inline LRESULT QueryEndSession(HWND dialog) {
    DWORD_PTR answer = 99;
    if (!SendMessageTimeoutW(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer)) {
        return -1;
    }
    return static_cast<LRESULT>(answer);
}

// True when the message box has gone in time.
inline bool WaitUntilGone(HWND box) {
    const double end = NowMs() + kStateTimeoutMs;
    while (IsWindow(box) && NowMs() < end) Sleep(20);
    return !IsWindow(box);
}

}  // namespace tolv::guitest
