// The main window on plain Win32: the modal dialog of template 102 with the
// page's grey background and OK button drawn natively. Like every host it
// only draws and schedules; the dialog procedure routes each event to
// CTolv_updateDlg.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ui/main_dialog.h"
#include "ui/window_host.h"

namespace tolv::win {

inline constexpr int kMainDialogTemplate = 102;
inline constexpr int kMainIcon = 128;
// The page's background colour, "LIGHTGREY".
inline constexpr COLORREF kPageColour = RGB(211, 211, 211);
inline constexpr int kOkButtonWidth = 100;

// A 10 ms window timer fires at the system timer's granularity (about
// 15.6 ms unless someone asks for better), which would stretch every
// download by half. The host asks for 1 ms while the download timer runs.
struct TimerResolution {
    std::function<void()> raise;
    std::function<void()> restore;
};
// timeBeginPeriod(1) / timeEndPeriod(1).
TimerResolution SystemTimerResolution();

// Holding the session's end back with a reason the system shows the user
// (ShutdownBlockReasonCreate / ShutdownBlockReasonDestroy). Looked up at run
// time: the program also runs on systems that have neither.
struct SessionEndBlock {
    std::function<void(HWND, const std::wstring&)> create;
    std::function<void(HWND)> destroy;
};
SessionEndBlock SystemSessionEndBlock();

// The name of the program's file without directory and extension: the
// caption of every message box.
std::wstring ApplicationName();

class Win32WindowHost final : public WindowHost {
public:
    Win32WindowHost(HINSTANCE instance, std::wstring appName, TimerResolution resolution = SystemTimerResolution(),
                    SessionEndBlock sessionEndBlock = SystemSessionEndBlock());
    ~Win32WindowHost() override;
    Win32WindowHost(const Win32WindowHost&) = delete;
    Win32WindowHost& operator=(const Win32WindowHost&) = delete;

    // Runs the dialog modally until OK, Cancel or the close box (when the
    // dialog lets it close); returns what DialogBoxParamW returns.
    INT_PTR RunModal(CTolv_updateDlg& dialog);
    // The dialog while it runs, else null. UI thread.
    HWND Window() const { return window_; }

    // WindowHost
    void SetControlText(int controlId, const std::string& text) override;
    void EnableControl(int controlId, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void StartTimer(unsigned timerId, unsigned periodMs) override;
    void StopTimer(unsigned timerId) override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void HoldSessionEnd(const std::string& reason) override;
    void ReleaseSessionEnd() override;
    void PostToUiThread(std::function<void()> task) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam);
    void InitWindow(HWND window);
    void PlaceOkButton();
    void RunPostedTasks();
    void WindowGone();
    void RestoreTimerResolution();

    const HINSTANCE instance_;
    const std::wstring appName_;
    const TimerResolution resolution_;
    const SessionEndBlock sessionEndBlock_;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HBRUSH pageBrush_ = nullptr;

    CTolv_updateDlg* dialog_ = nullptr;
    // Written on the UI thread under queueMutex_, so that a post from the
    // monitor's thread sees either the live window or none.
    HWND window_ = nullptr;
    HWND okButton_ = nullptr;
    bool resolutionRaised_ = false;
    bool sessionEndHeld_ = false;

    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace tolv::win
