// The window on Linux. Built twice: Tolv_update talks to the system's HID
// devices, Tolv_update_demo (TOLV_DEMO) to simulated ones described by
// --simulate in the command line's scenario language.
#include <QApplication>
#include <QIcon>
#include <iostream>
#include <optional>
#include <string>

#include "app/common/exit_codes.h"
#include "app/qt/display_check.h"
#include "app/common/platform_choice.h"
#include "app/common/session_tape.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "tolv_config.h"
#include "ui/main_dialog.h"
#include "ui/qt/qt_window_host.h"

#ifndef TOLV_DEMO
#define TOLV_DEMO 0
#endif

namespace {

using tolv::kExitUsage;
constexpr bool kDemo = TOLV_DEMO != 0;
constexpr const char* kProgram = kDemo ? "Tolv_update_demo" : "Tolv_update";
// A kind-3 device at release 1.37 that is plugged in a second after the
// start, so the window is seen waiting first; it comes back as 1.44 after
// an update.
constexpr const char* kDemoScenario = "at=1000";

void PrintUsage(std::ostream& out) {
    out << "usage: " << kProgram << (kDemo ? " [--simulate SPEC]" : "") << "\n\n";
    if (kDemo) {
        out << "Opens the Tolv_update window on simulated devices. SPEC describes them in the scenario\n"
               "language of `tolv-update --simulate` (see its --help); the default, '"
            << kDemoScenario << "',\nis a kind-3 device at release 1.37 that is plugged in after a second.\n";
    } else {
        out << "Opens the Tolv_update window, which finds a supported device among the system's HID\n"
               "devices (/dev/hidraw*), shows its firmware status, and updates it.\n";
    }
}

struct Arguments {
    bool exitNow = false;
    int exitCode = 0;
    std::string scenario = kDemoScenario;
};

// Qt's own options are not taken from the command line (QT_QPA_PLATFORM and
// the other environment variables still work), so that every argument we do
// not know is an error rather than silently ignored.
Arguments ParseArguments(int argc, char** argv) {
    Arguments args;
    bool haveScenario = false;
    auto fail = [&](const std::string& message) {
        std::cerr << kProgram << ": " << message << " (see " << kProgram << " --help)\n";
        args.exitNow = true;
        args.exitCode = kExitUsage;
        return args;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(std::cout);
            args.exitNow = true;
            return args;
        }
        if (arg == "--version") {
            std::cout << kProgram << " " << tolv::kVersionText << "\n";
            args.exitNow = true;
            return args;
        }
        std::optional<std::string> value;
        if (kDemo && arg == "--simulate") {
            if (i + 1 >= argc) return fail("--simulate needs a SPEC");
            value = argv[++i];
        } else if (kDemo && arg.rfind("--simulate=", 0) == 0) {
            value = arg.substr(std::string("--simulate=").size());
        }
        if (!value) return fail("unknown argument '" + arg + "'");
        if (haveScenario) return fail("--simulate given twice");
        haveScenario = true;
        args.scenario = *value;
    }
    return args;
}

}  // namespace

// Read by the leak checker of a sanitizer build, ignored otherwise. The
// D-Bus library that Qt talks to the desktop through keeps what it allocated
// until dbus_shutdown(), which only a leak hunt calls and Qt never does; now
// that the program ends by returning from main, the checker would count
// that as ours. Our own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
    const Arguments args = ParseArguments(argc, argv);
    if (args.exitNow) return args.exitCode;

    // The simulated device's 'at' counts from here.
    tolv::SteadyClock clock;
    tolv::app::PlatformChoice choice = tolv::app::MakePlatform(kDemo ? &args.scenario : nullptr, clock);
    if (!choice.platform) {
        std::cerr << kProgram << ": bad scenario: " << choice.error << "\n";
        return kExitUsage;
    }
    if (!tolv::qt::DisplayAvailable(kProgram)) return tolv::kExitFailed;
    // TOLV_RECORD and TOLV_REPLAY: the window's calls to a file, or a file's
    // answers in place of the devices.
    const tolv::Result<std::shared_ptr<tolv::app::Tape>> taped = tolv::app::TapeFromEnvironment(choice);
    if (!taped) {
        std::cerr << kProgram << ": " << taped.Err().text << "\n";
        return kExitUsage;
    }
    const std::shared_ptr<tolv::app::Tape> tape = taped.Value();

    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setDesktopFileName(QStringLiteral("tolv-update"));
    // The installed theme's icon where there is one, else the copy built in.
    QIcon builtIn;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        builtIn.addFile(QStringLiteral(":/icons/tolv-update-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tolv-update"), builtIn));
    // Failing system calls (a device we may not open, the read that ends a
    // connection) go to stderr, each once, never into the window.
    tolv::StreamSink diagnostics(std::cerr);

    tolv::qt::QtWindowHost window;
    tolv::CTolv_updateDlg dialog(window, *choice.platform, clock, diagnostics, tolv::kSupportedVendorId);
    window.SetDialog(&dialog);
    window.EndOnTermination();
    dialog.OnInitDialog();
    window.exec();
    if (tape) {
        const std::string problem = tape->Finish();
        if (!problem.empty()) std::cerr << kProgram << ": " << problem << "\n";
    }

    std::cout.flush();
    std::cerr.flush();
    // The dialog goes first: it wakes its connection monitor and joins it
    // while the window and the platform it reads through are still there.
    return 0;
}
