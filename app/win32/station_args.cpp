/*
 * Turns the station window's arguments into a StationArgs and builds the matching help text. The
 * parser walks the arguments once, left to right, splitting each option from its value and passing
 * numbers to two strict helpers that write their result only on success. The first problem ends
 * the walk and is returned as a sentence, while fields set by earlier arguments stay set, so the
 * result must be checked before the fields are used. A repeated option overwrites its earlier
 * value, except for ports, which add up in order.
 */
#include "app/win32/station_args.h"

#include <cmath>
#include <cstdlib>

#include "device/windows/win_text.h"

namespace tolv::win {

namespace {

// As the command line: a day at most.
constexpr double kMaxRebootSeconds = 24 * 3600;
constexpr std::size_t kMaxJobs = 1000;

// Digits only, so a sign or a space is refused. Nine digits at most keep n below 1,000,000,000,
// which cannot overflow even a 32-bit size_t.
bool WholeNumber(const std::string& text, std::size_t low, std::size_t high, std::size_t& value) {
    if (text.empty() || text.size() > 9) return false;
    std::size_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n < low || n > high) return false;
    value = n;
    return true;
}

bool Seconds(const std::string& text, double& value) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1e3" gives 1000, but "5s" stops at the "s" and fails. NaN
    // needs the isfinite test, since it would pass both range comparisons.
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
        seconds > kMaxRebootSeconds) {
        return false;
    }
    value = seconds;
    return true;
}

}  // namespace

std::string ParseStationArgs(const std::vector<std::wstring>& arguments, bool demo, StationArgs& args) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = Narrow(arguments[i]);
        std::string value;
        bool hasValue = false;
        const std::size_t equals = option.find('=');
        // Only the first "=" splits, so "--simulate=class=3,at=1000" keeps "class=3,at=1000" as
        // its value.
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
            hasValue = true;
        }
        // The walk goes on after these two, so a bad argument behind --help is still reported.
        if (option == "--help" || option == "--version") {
            if (hasValue) return option + " takes no value";
            (option == "--help" ? args.help : args.version) = true;
            continue;
        }
        // Checked before a value is fetched, so an unknown option in last place is called unknown,
        // not short of a value. It also leaves --simulate as the only case for the final else.
        const bool known = option == "--ledger" || option == "--port" || option == "--name" || option == "--jobs" ||
                           option == "--reboot-timeout" || (demo && option == "--simulate");
        if (!known) return "unknown argument: " + Narrow(arguments[i]);
        // "--name=" counts as having a value, so it does not swallow the next argument; the empty
        // text is refused below.
        if (!hasValue) {
            if (i + 1 >= arguments.size()) return option + " needs a value";
            value = Narrow(arguments[++i]);
        }
        if (option == "--ledger") {
            if (value.empty()) return "--ledger needs a file name";
            args.ledger = value;
        } else if (option == "--port") {
            if (value.empty()) return "--port needs a location, as `tolv-update list` shows it";
            args.ports.push_back(value);
        } else if (option == "--name") {
            if (value.empty()) return "--name needs a name";
            args.name = value;
        } else if (option == "--jobs") {
            // Zero is refused because args.jobs uses it for "no limit", which leaving the option
            // out gives.
            if (!WholeNumber(value, 1, kMaxJobs, args.jobs)) {
                return "--jobs must be a whole number from 1 to " + std::to_string(kMaxJobs) + ", got '" + value + "'";
            }
        } else if (option == "--reboot-timeout") {
            if (!Seconds(value, args.rebootTimeoutSeconds)) {
                return "--reboot-timeout must be a number of seconds from 0 to " +
                       std::to_string(static_cast<int>(kMaxRebootSeconds)) + ", got '" + value + "'";
            }
        } else {
            if (value.empty()) return "--simulate needs a scenario";
            args.scenario = value;
        }
    }
    return {};
}

std::string StationUsage(const std::string& program, bool demo) {
    std::string text = "usage: " + program + (demo ? " [--simulate SPEC]" : "") +
                       " [--ledger FILE] [--port LOCATION]... [--name NAME] [--jobs N] [--reboot-timeout SECONDS] "
                       "[--help] [--version]\n\n"
                       "A tile per port: each supported device plugged in is updated, once each time it is "
                       "plugged in.\n\n";
    if (demo) text += "--simulate SPEC\tthe simulated devices (the scenario language of tolv-update)\n";
    // A tab parts each option from its description, and the last line has no newline.
    text +=
        "--ledger FILE\tappend one JSON line per finished insertion to FILE, chained by SHA-256\n"
        "--port LOCATION\tonly the devices plugged in at this location, a tile each in this order; may be "
        "repeated\n"
        "--name NAME\tthe station's name in the header and the ledger (default: the computer's name)\n"
        "--jobs N\tat most N devices download at once (default: all)\n"
        "--reboot-timeout SECONDS\thow long to wait for a device to come back after its update (default 30)\n"
        "--help\tthis text\n"
        "--version\tthe program's version";
    return text;
}

}  // namespace tolv::win
