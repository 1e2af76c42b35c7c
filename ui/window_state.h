// What the main window shows, as the window's logic decides it. The logic
// publishes it whole at every change; the hosts draw it, and the command line
// and the tests read it rather than the texts drawn from it.
#pragma once

#include <cstdint>
#include <string>

#include "update/catalog.h"

namespace tolv {

enum class WindowPhase {
    Waiting,       // no device: "Device Not Found", "Waiting..."
    Ready,         // "FW ready to update"
    UpToDate,      // "FW up to date"
    NotSupported,  // "HW not supported, can not update"
    Downloading,   // "Downloading...", from the start of the download until the device goes
};

struct WindowState {
    WindowPhase phase = WindowPhase::Waiting;
    std::int32_t release = 0;     // of the connected device; 0 while waiting
    DeviceKind kind = kKindNone;  // of the connected device; none while waiting
    int progress = 0;             // the bar, 0 to 100; it keeps its place while waiting
    std::uint32_t bytesSent = 0;  // of the image, in the download; they keep theirs too
    std::uint32_t bytesTotal = 0;
    bool updateEnabled = false;  // the Update FW button
    std::string lastMessage;     // the latest message box; empty before the first

    bool operator==(const WindowState&) const = default;
};

// The window's two lines for a state, word for word.
std::string DeviceLineOf(const WindowState& state);
std::string StateLineOf(const WindowState& state);

}  // namespace tolv
