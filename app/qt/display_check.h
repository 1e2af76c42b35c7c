// Whether a Qt window can open here at all. Without a display Qt itself
// aborts with a hint to reinstall the application, which sends users the
// wrong way; the programs say what they need instead, before they build
// their QApplication (and before the station opens its ledger).
#pragma once

#include <cstdlib>
#include <iostream>

namespace tolv::qt {

inline bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// True when there is an X or Wayland display, or a platform was chosen by
// hand (QT_QPA_PLATFORM=offscreen, say); otherwise says so on `err`.
inline bool DisplayAvailable(const char* program, std::ostream& err = std::cerr) {
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return true;
    err << program
        << ": this window needs a display: run it in a desktop session (DISPLAY or WAYLAND_DISPLAY set), "
           "or set QT_QPA_PLATFORM=offscreen to run it without one\n";
    return false;
}

}  // namespace tolv::qt
