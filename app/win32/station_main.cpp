// Tolv_station.exe: the station window on the system's HID devices; built
// with TOLV_DEMO, Tolv_station_demo.exe, the same window on the simulated
// devices of --simulate SPEC.
//
// Exit status: 0 when the window was closed, 1 when the ledger cannot be
// opened or could not be written, 64 for a bad command line.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "app/common/platform_choice.h"
#include "app/win32/station_args.h"
#include "device/windows/debug_output_sink.h"
#include "device/windows/win_text.h"
#include "session/central_forwarder.h"
#include "session/device_runner.h"
#include "session/station_board.h"
#include "tolv_config.h"
#include "app/win32/station_window.h"

namespace {

#ifdef TOLV_DEMO
constexpr bool kDemo = true;
// Three devices on three ports: two are updated, one is up to date.
constexpr const char* kDefaultScenario =
    "pid=0x1001,class=none,rel=0x0203,port=0,at=1000;pid=0x1001,class=none,rel=0x0205,port=1,at=1500;"
    "pid=0x1001,class=none,rel=0x0203,port=2,at=2000";
#else
constexpr bool kDemo = false;
constexpr const char* kDefaultScenario = "";
#endif

// What the station uses while it runs; its runner goes first, and takes
// every device's monitor with it.
struct Session {
    tolv::SteadyClock clock;
    tolv::win::DebugOutputSink debugOutput;
    // The search runs every 100 ms; a failure it meets each time is said
    // once, not ten times a second.
    tolv::StreamSink diagnostics{[this](const std::string& line) { debugOutput.Write(line); }};
    tolv::app::PlatformChoice choice;
    std::unique_ptr<tolv::DeviceRunner> run;
};

void Say(const std::wstring& text, UINT icon = 0) {
    MessageBoxW(nullptr, text.c_str(), tolv::win::ApplicationName().c_str(), MB_OK | icon);
}

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return tolv::win::Narrow(std::wstring(name, size));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    using tolv::win::Widen;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> arguments;
    for (int i = 1; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i]);
    if (argv != nullptr) LocalFree(argv);

    const std::string program = tolv::win::Narrow(tolv::win::ApplicationName());
    tolv::win::StationArgs args;
    args.scenario = kDefaultScenario;
    const tolv::Status parsed = tolv::win::ParseStationArgs(arguments, kDemo, args);
    const std::string usage = tolv::win::StationUsage(program, kDemo);
    if (!parsed) {
        Say(Widen(parsed.Err().text + "\n\n" + usage.substr(0, usage.find('\n'))));
        return tolv::kExitUsage;
    }
    if (args.help) {
        Say(Widen(usage));
        return tolv::kExitOk;
    }
    if (args.version) {
        Say(Widen(program + " " + tolv::kVersionText));
        return tolv::kExitOk;
    }

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    auto session = std::make_unique<Session>();
    session->choice = tolv::app::MakePlatform(kDemo ? &args.scenario : nullptr, session->clock);
    if (!session->choice.platform) {
        Say(Widen("--simulate: " + session->choice.error));
        return tolv::kExitUsage;
    }
    tolv::StationSettings& settings = args.settings;
    // The Windows builds have no PostgreSQL client: a station that was told
    // to send and silently did not would leave holes in the database.
    if (!settings.central.empty()) {
        Say(Widen(tolv::kNoCentralOnWindowsText), MB_ICONERROR);
        return tolv::kExitUsage;
    }
    if (settings.name.empty()) settings.name = ComputerName();
    if (settings.name.empty()) settings.name = "station";
    // A station that cannot keep its records starts nothing.
    tolv::Result<tolv::RunLedger> opened = tolv::OpenRunLedger(settings.ledger);
    if (!opened) {
        Say(Widen("error: " + opened.Err().text), MB_ICONERROR);
        return tolv::kExitFailed;
    }
    tolv::RunLedger& ledger = opened.Value();
    if (!ledger.torn.empty()) {
        Say(Widen(tolv::TornLineText(settings.ledger) + tolv::TornLineRecordsText(ledger.records) + "."),
            MB_ICONINFORMATION);
    }
    tolv::RunnerOptions options;
    options.settings = settings;
    session->run = std::make_unique<tolv::DeviceRunner>(*session->choice.platform, nullptr, session->clock,
                                                        session->diagnostics, tolv::kSupportedVendorId, nullptr,
                                                        std::move(options), std::move(ledger.ledger));
    tolv::DeviceRunner& run = *session->run;
    tolv::win::DebugOutputSink* log = &session->debugOutput;
    run.Board().OnSay([log](const std::string& line) { log->Write(line); });

    run.Start();
    tolv::win::StationWindow window(instance, Widen(program), run, !settings.ports.empty());
    if (!window.Run(show)) {
        session->diagnostics.Write("CreateWindowExW: " + tolv::win::SystemMessage(GetLastError()));
        run.Stop(tolv::StopLevel::Now);
        run.Join();
        return tolv::kExitFailed;
    }
    // The window closes once the station has ended (or was told to stop
    // now); the runner's end wakes every monitor from its read and joins it.
    run.Stop(tolv::StopLevel::Now);
    run.Join();
    return run.Tally().ledgerBroken ? tolv::kExitFailed : tolv::kExitOk;
}
