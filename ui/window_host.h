// What the main window's logic needs from whatever draws it: the Win32
// dialog, the Qt window, the console, or a test. A host only draws and
// schedules; every decision is made in CTolv_updateDlg.
#pragma once

#include <functional>
#include <string>

#include "ui/window_state.h"

namespace tolv {

// Controls of the main window.
inline constexpr int IDC_PROGRESS = 1000;
inline constexpr int IDC_DEVICE_TEXT = 1001;
inline constexpr int IDC_STATE_TEXT = 1002;
inline constexpr int IDC_UPDATE_FW = 1003;

// Timers of the main window.
inline constexpr unsigned POLL_TIMER_ID = 0x2000;      // search while no device is connected
inline constexpr unsigned DOWNLOAD_TIMER_ID = 0x2001;  // one block per tick
inline constexpr unsigned kPollPeriodMs = 100;
inline constexpr unsigned kDownloadPeriodMs = 10;

inline constexpr const char* kTextDeviceNotFound = "Device Not Found";
inline constexpr const char* kTextWaiting = "Waiting...";
inline constexpr const char* kTextUpdateFw = "Update FW";
inline constexpr const char* kWindowCaption = "Tolv_update";

class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual void SetControlText(int controlId, const std::string& text) = 0;
    virtual void EnableControl(int controlId, bool enable) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgressPos(int position) = 0;
    // Starting a running timer again restarts it with the new period.
    virtual void StartTimer(unsigned timerId, unsigned periodMs) = 0;
    virtual void StopTimer(unsigned timerId) = 0;
    // Modal: returns when the user has pressed OK. One OK button, no icon,
    // the application's name as caption.
    virtual void ShowMessage(const std::string& text) = 0;
    // Modal like ShowMessage, with a Yes and a No button, No the default;
    // true for Yes. The window's timers and hand-overs go on while it is
    // open, as they do under a message box.
    virtual bool AskYesNo(const std::string& text) = 0;
    // From a download's start to its end: why the window would keep the
    // user's session from ending, for a system that shows the user the
    // reason while it waits. Most hosts have nowhere to show it.
    virtual void HoldSessionEnd(const std::string& /*reason*/) {}
    virtual void ReleaseSessionEnd() {}
    // Runs task on the UI thread, after whatever the UI thread is doing now.
    // The one call that any thread may make.
    virtual void PostToUiThread(std::function<void()> task) = 0;
    // What the framework does with a timer message after the window's own
    // handling; most hosts have nothing to do.
    virtual void DefaultTimerHandling(unsigned /*timerId*/) {}
    // The window's state, published by the logic at every change. Drawn on
    // the controls through the calls above, only what differs from the state
    // shown before; a host that keeps the state overrides and calls this.
    virtual void ShowState(const WindowState& state);

private:
    WindowState shown_;  // the template's: waiting
};

}  // namespace tolv
