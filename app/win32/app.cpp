#include "app/win32/app.h"

#include <commctrl.h>

#include <memory>

#include "app/common/platform_choice.h"
#include "app/common/session_tape.h"
#include "device/windows/debug_output_sink.h"
#include "device/windows/win_text.h"
#include "tolv_config.h"
#include "ui/main_dialog.h"
#include "ui/win32/win32_window_host.h"

namespace tolv::win {

namespace {

// What the window runs on. The dialog goes first (members are destroyed
// in reverse): it wakes its connection monitor and joins it while the
// host and the platform are still there.
struct Session {
    SteadyClock clock;
    DebugOutputSink debugOutput;
    // The search runs every 100 ms; a failure it meets each time (an
    // interface we may not open) is said once, not ten times a second.
    StreamSink diagnostics{[this](const std::string& line) { debugOutput.Write(line); }};
    app::PlatformChoice choice;
    std::shared_ptr<app::Tape> tape;
    std::unique_ptr<Win32WindowHost> host;
    std::unique_ptr<CTolv_updateDlg> dialog;
};

}  // namespace

CTolv_updateApp::CTolv_updateApp(HINSTANCE instance, const std::string* scenario)
    : instance_(instance), scenario_(scenario) {}

void CTolv_updateApp::RegisterForRestart() {
    if ((kRestartManagerSupportFlags & 1U) == 0) return;
    // Looked up at run time: the program also starts on systems that have
    // no restart manager.
    using RegisterApplicationRestartFn = HRESULT(WINAPI*)(PCWSTR, DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const auto registerRestart = reinterpret_cast<RegisterApplicationRestartFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "RegisterApplicationRestart")));
    // No command line: the program takes none. No flags: restart after a
    // crash, a hang, an update and a reboot alike.
    if (registerRestart != nullptr) registerRestart(nullptr, 0);
}

bool CTolv_updateApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    RegisterForRestart();
    registryKey_ = L"Tolv Update Utility";

    const std::wstring appName = ApplicationName();
    const auto session = std::make_unique<Session>();
    session->choice = app::MakePlatform(scenario_, session->clock);
    if (!session->choice.platform) {
        const std::wstring text = L"--simulate: " + Widen(session->choice.error);
        MessageBoxW(nullptr, text.c_str(), appName.c_str(), MB_OK);
        exitCode_ = kExitUsage;
        return false;
    }
    // TOLV_RECORD and TOLV_REPLAY: the window's calls to a file, or a file's
    // answers in place of the devices.
    Result<std::shared_ptr<app::Tape>> taped = app::TapeFromEnvironment(session->choice);
    if (!taped) {
        const std::wstring text = Widen(taped.Err().text);
        MessageBoxW(nullptr, text.c_str(), appName.c_str(), MB_OK);
        exitCode_ = kExitUsage;
        return false;
    }
    session->tape = std::move(taped).Value();
    session->host = std::make_unique<Win32WindowHost>(instance_, appName);
    session->dialog = std::make_unique<CTolv_updateDlg>(*session->host, *session->choice.platform, session->clock,
                                                        session->diagnostics, kSupportedVendorId);
    // However the dialog was closed, the program ends.
    if (session->host->RunModal(*session->dialog) == -1) {
        // No window at all (a broken template, no desktop): say why where
        // the diagnostics go.
        session->diagnostics.Write("DialogBoxParamW: " + SystemMessage(GetLastError()));
    }
    if (session->tape) {
        const std::string problem = session->tape->Finish();
        if (!problem.empty()) session->diagnostics.Write(problem);
    }
    return false;
}

}  // namespace tolv::win
