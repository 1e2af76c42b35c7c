// The window program's application object: prepares the common controls and
// the restart registration, runs the main window modally, and ends.
#pragma once

#include <windows.h>

#include <string>

#include "app/common/exit_codes.h"

namespace tolv::win {

class CTolv_updateApp {
public:
    // A null scenario means the system's own HID devices; otherwise the
    // simulated devices it describes.
    CTolv_updateApp(HINSTANCE instance, const std::string* scenario);

    // Runs the whole program; returns false, after which the process ends.
    bool InitInstance();
    int ExitCode() const { return exitCode_; }
    // The settings key the tool would use; it writes nothing there.
    const wchar_t* RegistryKey() const { return registryKey_; }

    // Restart registration: restart only (no recovery callback, no
    // documents to reopen).
    static constexpr unsigned kRestartManagerSupportFlags = 1;

private:
    void RegisterForRestart();

    HINSTANCE instance_;
    const std::string* scenario_;
    const wchar_t* registryKey_ = nullptr;
    int exitCode_ = 0;
};

}  // namespace tolv::win
