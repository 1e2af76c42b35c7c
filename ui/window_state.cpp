#include "ui/window_state.h"

#include "ui/window_host.h"
#include "update/download.h"
#include "update/identify.h"

namespace tolv {

std::string DeviceLineOf(const WindowState& state) {
    return state.phase == WindowPhase::Waiting ? std::string(kTextDeviceNotFound) : FormatDeviceLine(state.release);
}

std::string StateLineOf(const WindowState& state) {
    switch (state.phase) {
        case WindowPhase::Waiting: return kTextWaiting;
        case WindowPhase::Ready: return kTextReadyToUpdate;
        case WindowPhase::UpToDate: return kTextUpToDate;
        case WindowPhase::NotSupported: return kTextNotSupported;
        case WindowPhase::Downloading: return kTextDownloading;
    }
    return kTextWaiting;
}

void WindowHost::ShowState(const WindowState& state) {
    // Only what changed is drawn: a tick that moves the bar leaves the lines
    // alone, so they do not flicker ten times a second.
    if (DeviceLineOf(state) != DeviceLineOf(shown_)) SetControlText(IDC_DEVICE_TEXT, DeviceLineOf(state));
    if (StateLineOf(state) != StateLineOf(shown_)) SetControlText(IDC_STATE_TEXT, StateLineOf(state));
    if (state.updateEnabled != shown_.updateEnabled) EnableControl(IDC_UPDATE_FW, state.updateEnabled);
    if (state.progress != shown_.progress) SetProgressPos(state.progress);
    shown_ = state;
}

}  // namespace tolv
