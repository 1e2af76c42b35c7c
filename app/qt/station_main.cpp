// The station's window on Linux. Built twice: Tolv_station updates the
// system's HID devices as they are plugged in, Tolv_station_demo simulated
// ones described by --simulate in the command line's scenario language.
// Settings come from ~/.config/tolv-update/station.ini, then the command line.
#include <QApplication>
#include <QIcon>
#include <QSettings>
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
#include "session/station_board.h"
#include "tolv_config.h"
#include "app/qt/station_window.h"

#ifndef TOLV_DEMO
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

struct Arguments {
    bool exitNow = false;
    int exitCode = 0;
    std::string scenario = kDemoScenario;
    tolv::StationRun::Options station;
};

void PrintUsage(std::ostream& out) {
    out << "usage: " << kProgram << (kDemo ? " [--simulate SPEC]" : "")
        << " [--ledger FILE] [--port LOCATION]... [--name NAME] [--jobs N] [--reboot-timeout SECONDS]\n\n";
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
           "  --reboot-timeout S     how long a device may take to restart (default: 30)\n\n"
           "The same settings may stand in ~/.config/tolv-update/station.ini (keys ledger, ports\n"
           "separated by spaces, name, jobs, reboot-timeout); the command line wins.\n";
}

std::optional<std::size_t> Count(const std::string& text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(text));
}

std::optional<double> Seconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !(value > 0) || value > 3600) return std::nullopt;
    return value;
}

std::string SettingsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return std::string(config) + "/tolv-update/station.ini";
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::string() : std::string(home) + "/.config/tolv-update/station.ini";
}

// Reads the settings file, if there is one; false with `why` for a bad value.
bool ReadSettings(const std::string& path, tolv::StationRun::Options& station, std::string& why) {
    if (path.empty()) return true;
    std::FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr) return true;  // none: the defaults and the command line
    std::fclose(probe);
    QSettings settings(QString::fromStdString(path), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        why = path + ": cannot be read as settings";
        return false;
    }
    for (const QString& key : settings.allKeys()) {
        const std::string value = settings.value(key).toString().trimmed().toStdString();
        const std::string name = key.toStdString();
        if (name == "ledger") {
            station.ledgerPath = value;
        } else if (name == "name") {
            station.name = value;
        } else if (name == "ports") {
            station.ports.clear();
            for (const QString& port : QString::fromStdString(value).split(' ', Qt::SkipEmptyParts)) {
                station.ports.push_back(port.toStdString());
            }
        } else if (name == "jobs") {
            const auto jobs = Count(value);
            if (!jobs) {
                why = path + ": jobs must be a whole number, not '" + value + "'";
                return false;
            }
            station.jobs = *jobs;
        } else if (name == "reboot-timeout") {
            const auto seconds = Seconds(value);
            if (!seconds) {
                why = path + ": reboot-timeout must be a number of seconds above 0, not '" + value + "'";
                return false;
            }
            station.rebootTimeoutSeconds = *seconds;
        } else {
            why = path + ": unknown setting '" + name + "'";
            return false;
        }
    }
    return true;
}

// Qt's own options are not taken from the command line, so that every
// argument we do not know is an error rather than silently ignored.
Arguments ParseArguments(int argc, char** argv) {
    Arguments args;
    auto fail = [&](const std::string& message) {
        std::cerr << kProgram << ": " << message << " (see " << kProgram << " --help)\n";
        args.exitNow = true;
        args.exitCode = kExitUsage;
        return args;
    };
    std::string why;
    if (!ReadSettings(SettingsPath(), args.station, why)) return fail(why);
    bool portsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        std::optional<std::string> inlineValue;
        if (const auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const bool takesValue = arg == "--ledger" || arg == "--port" || arg == "--name" || arg == "--jobs" ||
                                arg == "--reboot-timeout" || (kDemo && arg == "--simulate");
        if (!takesValue) return fail("unknown argument '" + std::string(argv[i]) + "'");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= argc) return fail(arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "--ledger") {
            if (value.empty()) return fail("--ledger needs a file");
            args.station.ledgerPath = value;
        } else if (arg == "--port") {
            if (value.empty()) return fail("--port needs a location");
            if (!portsGiven) args.station.ports.clear();
            portsGiven = true;
            args.station.ports.push_back(value);
        } else if (arg == "--name") {
            args.station.name = value;
        } else if (arg == "--jobs") {
            const auto jobs = Count(value);
            if (!jobs) return fail("--jobs must be a whole number, not '" + value + "'");
            args.station.jobs = *jobs;
        } else if (arg == "--reboot-timeout") {
            const auto seconds = Seconds(value);
            if (!seconds) return fail("--reboot-timeout must be a number of seconds above 0, not '" + value + "'");
            args.station.rebootTimeoutSeconds = *seconds;
        } else {
            args.scenario = value;
        }
    }
    return args;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args = ParseArguments(argc, argv);
    if (args.exitNow) return args.exitCode;
    if (args.station.name.empty()) args.station.name = HostName();
    if (args.station.name.empty()) args.station.name = "station";

    tolv::SteadyClock clock;
    tolv::app::PlatformChoice choice = tolv::app::MakePlatform(kDemo ? &args.scenario : nullptr, clock);
    if (!choice.platform) {
        std::cerr << kProgram << ": bad scenario: " << choice.error << "\n";
        return kExitUsage;
    }
    if (!tolv::qt::DisplayAvailable(kProgram)) return tolv::kExitFailed;
    args.station.simulated = choice.simulated;
    // Failing system calls go to stderr, each once, never into the window;
    // so do the station's own notes (a device at no --port, the ledger).
    tolv::StreamSink diagnostics(std::cerr);
    auto say = [](const std::string& text) { std::cerr << kProgram << ": " << text << "\n"; };
    auto run = std::make_unique<tolv::StationRun>(*choice.platform, clock, diagnostics, tolv::kSupportedVendorId,
                                                  args.station, say);
    if (!run->Error().empty()) {
        std::cerr << kProgram << ": " << run->Error() << "\n";
        return kExitFailed;
    }
    if (!run->Torn().empty()) {
        std::cerr << kProgram << ": " << args.station.ledgerPath
                  << ": its last line was cut short (a station was stopped while writing it) and has been removed\n";
    }

    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setDesktopFileName(QStringLiteral("tolv-update-station"));
    QIcon builtIn;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        builtIn.addFile(QStringLiteral(":/icons/tolv-update-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tolv-update"), builtIn));

    tolv::qt::StationWindow window(*run, QStringLiteral("Tolv_update station"), !args.station.ports.empty());
    run->Start();
    window.show();
    application.exec();
    const bool ledgerBroken = run->Board().LedgerBroken();
    std::cout.flush();
    std::cerr.flush();
    // A real device's monitor may still sit in a blocking read; it is
    // abandoned with the process, and so is the station that started it.
    std::_Exit(ledgerBroken ? kExitFailed : 0);
}
