// The station's window on Linux. Built twice: Tolv_station updates the
// system's HID devices as they are plugged in, Tolv_station_demo simulated
// ones described by --simulate in the command line's scenario language.
// Settings come from ~/.config/tolv-update/station.ini, then the command line.
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "app/qt/display_check.h"
#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "session/central_forwarder.h"
#include "session/device_runner.h"
#include "session/station_board.h"
#include "session/station_settings.h"
#include "tolv_config.h"
#include "app/qt/station_window.h"

#ifndef TOLV_DEMO
// kDemo below needs the macro to have a value, so a build that does not set it gets the window for
// the system's devices.
#define TOLV_DEMO 0
#endif

namespace {

using tolv::kExitFailed;
using tolv::kExitUsage;
constexpr bool kDemo = TOLV_DEMO != 0;
constexpr const char* kProgram = kDemo ? "Tolv_station_demo" : "Tolv_station";
// Six ports of a hub, each with a device plugged in every few seconds, so
// the demo shows every state: kind-3 devices that update, kind-2 ones that
// update, are already up to date or too old, and one that answers block 5
// with a failure.
constexpr const char* kDemoScenario =
    "port=1,serial=TV-1#,at=500,leave=13000,repeat=50:16000;"
    "port=2,serial=TV-2#,at=2500,leave=14000,repeat=50:17000;"
    "port=3,serial=TV-3#,pid=0x1001,class=none,rel=0x0203,at=3000,leave=6000,repeat=50:8000;"
    "port=4,serial=TV-4#,pid=0x1001,class=none,rel=0x0205,at=1500,leave=4000,repeat=50:7000;"
    "port=5,serial=TV-5#,at=4000,fail=5:5,leave=8000,repeat=50:10000;"
    "port=6,serial=TV-6#,pid=0x1001,class=none,rel=0x0202,at=2000,leave=5000,repeat=50:9000";

void PrintUsage(std::ostream& out) {
    out << "usage: " << kProgram << (kDemo ? " [--simulate SPEC]" : "")
        << " [--ledger FILE] [--port LOCATION]... [--name NAME] [--jobs N] [--reboot-timeout SECONDS]"
           " [--central CONNINFO]\n\n";
    if (kDemo) {
        out << "Opens the station window on simulated devices. SPEC describes them in the scenario\n"
               "language of `tolv-update --simulate` (see its --help); the default is six ports with a\n"
               "device plugged in every few seconds.\n\n";
    } else {
        out << "Opens the station window: every supported device plugged in is updated once per\n"
               "insertion, each port shown as a tile.\n\n";
    }
    out << "  --ledger FILE          append a record of every insertion to FILE (JSON lines, chained)\n"
           "  --port LOCATION        serve only this location, a tile each in this order (repeatable)\n"
           "  --name NAME            the station's name in the ledger (default: the host name)\n"
           "  --jobs N               at most N downloads at once (default: no limit)\n"
           "  --reboot-timeout S     how long a device may take to restart (default: 30)\n"
           "  --central CONNINFO     also send every ledger record to this PostgreSQL database (the\n"
           "                         password in ~/.pgpass); the ledger keeps them until they are sent\n\n"
           "The same settings may stand in ~/.config/tolv-update/station.ini (keys ledger, ports\n"
           "separated by spaces, name, jobs, reboot-timeout, central); the command line wins.\n";
}

std::string SettingsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME. With neither usable
    // the path is empty, which ReadSettings takes as having no settings.
    if (config != nullptr && *config == '/') return std::string(config) + "/tolv-update/station.ini";
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::string() : std::string(home) + "/.config/tolv-update/station.ini";
}

// The settings file's, then the command line's; exit 64 for a bad one
// (the file's name its file), nothing for --help and --version.
std::optional<tolv::StationCommandLine> ParseArguments(int argc, char** argv, int& exitCode) {
    tolv::StationCommandLine defaults;
    defaults.scenario = kDemoScenario;
    exitCode = kExitUsage;
    if (const tolv::Status read = tolv::ReadStationIni(SettingsPath(), defaults.settings); !read) {
        std::cerr << kProgram << ": " << read.Err().text << "\n";
        return std::nullopt;
    }
    // Qt's own options are not taken from the command line, so that every
    // argument we do not know is an error rather than silently ignored.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    tolv::StationCommandLine line = std::move(defaults);
    if (const tolv::Status parsed = tolv::ParseStationCommandLine(arguments, kDemo, line); !parsed) {
        std::cerr << kProgram << ": " << parsed.Err().text << " (see " << kProgram << " --help)\n";
        return std::nullopt;
    }
    exitCode = 0;
    if (line.help) {
        PrintUsage(std::cout);
        return std::nullopt;
    }
    if (line.version) {
        std::cout << kProgram << " " << tolv::kVersionText << "\n";
        return std::nullopt;
    }
    return line;
}

std::string HostName() {
    char name[256] = {};
    // The last byte of the zeroed buffer is never offered to gethostname, so a name cut to fit
    // still ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    std::optional<tolv::StationCommandLine> args = ParseArguments(argc, argv, exitCode);
    if (!args) return exitCode;
    tolv::StationSettings& settings = args->settings;
    if (settings.name.empty()) settings.name = HostName();
    if (settings.name.empty()) settings.name = "station";

    tolv::SteadyClock clock;
    tolv::app::PlatformChoice choice = tolv::app::MakePlatform(kDemo ? &args->scenario : nullptr, clock);
    if (!choice.platform) {
        std::cerr << kProgram << ": bad scenario: " << choice.error << "\n";
        return kExitUsage;
    }
    if (!tolv::qt::DisplayAvailable(kProgram)) return tolv::kExitFailed;
    tolv::Result<tolv::RunLedger> opened = tolv::OpenRunLedger(settings.ledger);
    if (!opened) {
        std::cerr << kProgram << ": " << opened.Err().text << "\n";
        return kExitFailed;
    }
    tolv::RunLedger& ledger = opened.Value();
    if (!ledger.torn.empty()) std::cerr << kProgram << ": " << tolv::TornLineText(settings.ledger) << "\n";
    // Failing system calls go to stderr, each once, never into the window;
    // so do the station's own notes (a device at no --port, the ledger).
    tolv::StreamSink diagnostics(std::cerr);
    // The ledger is the outbox: the forwarder sends what it holds on a
    // thread of its own; the board only tells it of each new record.
    std::unique_ptr<tolv::CentralForwarder> forwarder;
    if (!settings.central.empty() && ledger.ledger) {
        forwarder = std::make_unique<tolv::CentralForwarder>(settings.central, ledger.ledger->Path(), settings.name);
    }
    tolv::RunnerOptions options;
    options.settings = settings;
    auto run =
        std::make_unique<tolv::DeviceRunner>(*choice.platform, nullptr, clock, diagnostics, tolv::kSupportedVendorId,
                                             nullptr, std::move(options), std::move(ledger.ledger));
    run->Board().OnSay([](const std::string& text) { std::cerr << kProgram << ": " << text << "\n"; });
    tolv::CentralForwarder* sender = forwarder.get();
    if (sender != nullptr) {
        run->Board().Forwarding([sender] { return tolv::ForwarderText(sender->Now()); },
                                [sender](std::size_t records) { sender->Appended(records); });
    }

    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setDesktopFileName(QStringLiteral("tolv-update-station"));
    QIcon builtIn;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        builtIn.addFile(QStringLiteral(":/icons/tolv-update-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tolv-update"), builtIn));

    tolv::qt::StationWindow window(*run, QStringLiteral("Tolv_update station"), !settings.ports.empty());
    // Once a second: the header follows what is sent, and the log hears
    // when the database goes away and comes back (not of each record).
    QTimer forwarding;
    tolv::ForwarderNews news;
    std::string shown;
    if (sender != nullptr) {
        QObject::connect(&forwarding, &QTimer::timeout, [&] {
            const tolv::ForwarderState now = sender->Now();
            if (std::optional<std::string> said = news.Look(now)) std::cerr << kProgram << ": " << *said << "\n";
            if (std::string text = tolv::ForwarderText(now); text != shown) {
                shown = std::move(text);
                run->Board().ForwardingChanged();
            }
        });
        forwarding.start(1000);
        sender->Start();
    }
    run->Start();
    window.show();
    application.exec();
    // The window closes once the station has ended (or was told to stop
    // now); the runner's end wakes every monitor from its read and joins it.
    run->Stop(tolv::StopLevel::Now);
    run->Join();
    forwarding.stop();
    if (sender != nullptr) {
        // A short while to send what is left; the ledger keeps the rest.
        sender->Stop(std::chrono::seconds(3));
        const tolv::ForwarderState left = sender->Now();
        if (std::optional<std::string> said = news.Look(left)) std::cerr << kProgram << ": " << *said << "\n";
        if (left.unsent > 0) std::cerr << kProgram << ": " << tolv::LeftUnsentText(left.unsent) << "\n";
    }
    return run->Tally().ledgerBroken ? kExitFailed : 0;
}
