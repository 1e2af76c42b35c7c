// Tolv_update.exe: the window on the system's HID devices. It takes no
// command line.
#include <windows.h>

#include "app/win32/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    tolv::win::CTolv_updateApp app(instance, nullptr);
    app.InitInstance();
    // InitInstance has joined the window's connection monitor.
    return app.ExitCode();
}
