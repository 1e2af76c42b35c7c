// Tolv_update_demo.exe: the same window on simulated devices.
//
//   Tolv_update_demo [--simulate SPEC]
//
// SPEC is the scenario language of the command line; by default a kind-3
// device at release 1.37 is plugged in after a second and comes back as
// 1.44 after its update.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/win32/app.h"
#include "device/windows/win_text.h"
#include "ui/win32/win32_window_host.h"

namespace {

constexpr const char* kDefaultScenario = "class=3,rel=0x0137,at=1000";

int UsageError(const std::wstring& problem) {
    const std::wstring text = problem + L"\n\nusage: Tolv_update_demo [--simulate SPEC]";
    MessageBoxW(nullptr, text.c_str(), tolv::win::ApplicationName().c_str(), MB_OK);
    return tolv::kExitUsage;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) args.emplace_back(argv[i]);
    if (argv != nullptr) LocalFree(argv);

    std::string scenario = kDefaultScenario;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == L"--simulate") {
            if (i + 1 >= args.size()) return UsageError(L"--simulate needs a scenario");
            scenario = tolv::win::Narrow(args[++i]);
        } else if (args[i].rfind(L"--simulate=", 0) == 0) {
            scenario = tolv::win::Narrow(args[i].substr(11));
        } else {
            return UsageError(L"unknown argument: " + args[i]);
        }
    }

    tolv::win::CTolv_updateApp app(instance, &scenario);
    app.InitInstance();
    return app.ExitCode();
}
