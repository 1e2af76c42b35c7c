// Tolv_update.exe: the window on the system's HID devices. It takes no
// command line.
#include <windows.h>

#include "app/win32/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    tolv::win::CTolv_updateApp app(instance, nullptr);
    app.InitInstance();
    // Ends the process at once: a connection monitor still blocked in a
    // read is abandoned, not waited for.
    ExitProcess(static_cast<UINT>(app.ExitCode()));
}
