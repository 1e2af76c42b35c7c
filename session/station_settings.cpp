/*
 * Turns text from the command line or an ini file into a StationSettings, refusing bad values with
 * a usage failure. Both readers pass values through the same small checkers, each of which writes
 * its target only after the value has passed. Each reader works on a copy of the caller's settings
 * and moves it back at the end, so a failure halfway changes nothing. The file goes first, because
 * its values are the starting point that the options then replace.
 */
#include "session/station_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace tolv {

namespace {

// Strips the carriage return too, since the ini file is read in binary and a CRLF line keeps it.
// Text of nothing but blanks gives an empty string.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

Failure Usage(std::string text) { return Failure{FailureKind::Usage, std::move(text)}; }

// A port once: a second row for one location would serve its devices twice.
Status AddPort(const std::string& name, const std::string& port, std::vector<std::string>& ports) {
    // Locations are compared exactly as written, and the list keeps the order in which they were
    // given.
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
        return Usage(name + " names the location " + port + " twice");
    }
    ports.push_back(port);
    return {};
}

// A value checked against the limits; `name` is the option or the file's key.
Status Jobs(const std::string& name, const std::string& text, std::size_t& jobs) {
    std::size_t n = 0;
    // Nine digits at most, so n cannot overflow even a 32-bit size_t: the largest is 999999999.
    // Signs, blanks and decimals are refused, as every character must be a digit.
    bool whole = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        if (c < '0' || c > '9') whole = false;
        if (whole) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // 0 is refused although it is the field's default for no limit; leaving the setting out is how
    // to get that.
    if (!whole || n < 1 || n > kMaxStationJobs) {
        return Usage(name + " must be a whole number from 1 to " + std::to_string(kMaxStationJobs) + ", got '" + text +
                     "'");
    }
    jobs = n;
    return {};
}

Status RestartSeconds(const std::string& name, const std::string& text, double& value) {
    const std::optional<double> seconds = SecondsIn(text, kMaxRestartSeconds);
    if (!seconds) {
        return Usage(name + " must be a number of seconds from 0 to " +
                     std::to_string(static_cast<int>(kMaxRestartSeconds)) + ", got '" + text + "'");
    }
    value = *seconds;
    return {};
}

// A password in the connection string would show in the process list, in
// /etc/default and in logs; libpq reads it from ~/.pgpass (or PGPASSFILE).
bool HoldsPassword(const std::string& conninfo) {
    // Lowered so that the searches below ignore case. The cast to unsigned char matters: tolower
    // is undefined for a negative char.
    std::string lower = conninfo;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t scheme = lower.find("://");
    if (lower.rfind("postgres", 0) == 0 && scheme != std::string::npos) {
        const std::size_t hostStart = scheme + 3;
        const std::size_t hostEnd = lower.find_first_of("/?", hostStart);
        const std::string authority =
            lower.substr(hostStart, hostEnd == std::string::npos ? hostEnd : hostEnd - hostStart);
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
        const std::size_t query = lower.find('?', hostStart);
        if (query == std::string::npos) return false;
        return lower.find("?password=", query) != std::string::npos ||
               lower.find("&password=", query) != std::string::npos;
    }
    // The keyword form, "host=db password = x". The word must start the string or follow a blank,
    // so "user=password" is no match, and blanks may stand before the '='.
    for (std::size_t at = lower.find("password"); at != std::string::npos; at = lower.find("password", at + 1)) {
        if (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != '\t') continue;
        // 8 is the length of "password".
        std::size_t next = at + 8;
        while (next < lower.size() && (lower[next] == ' ' || lower[next] == '\t')) ++next;
        if (next < lower.size() && lower[next] == '=') return true;
    }
    return false;
}

Status Central(const std::string& name, const std::string& value, std::string& central) {
    // Unlike the other refusals, this message does not repeat the value, which would print the
    // password.
    if (HoldsPassword(value)) {
        return Usage(name + " must not hold a password (it would show in the process list): put it in ~/.pgpass");
    }
    central = value;
    return {};
}

}  // namespace

std::optional<double> SecondsIn(const std::string& text, double most) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // end must have reached the terminator, so "30s" is refused whole and not read as 30. strtod
    // also accepts "nan" and "inf", which isfinite turns away.
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
        seconds > most) {
        return std::nullopt;
    }
    return seconds;
}

Status ApplyStationOption(const std::string& option, const std::string& value, StationSettings& settings) {
    if (option == "--ledger") {
        if (value.empty()) return Usage("--ledger needs a file name");
        settings.ledger = value;
    } else if (option == "--port") {
        if (value.empty()) return Usage("--port needs a location, as `tolv-update list` shows it");
        return AddPort(option, value, settings.ports);
    } else if (option == "--name") {
        settings.name = value;  // empty: the computer's name
    } else if (option == "--jobs") {
        return Jobs(option, value, settings.jobs);
    } else if (option == "--reboot-timeout") {
        return RestartSeconds(option, value, settings.rebootTimeoutSeconds);
    } else if (option == "--central") {
        if (value.empty()) return Usage("--central needs a connection string, such as \"host=db dbname=line\"");
        return Central(option, value, settings.central);
    } else {
        return Usage("unknown argument: " + option);
    }
    return {};
}

// Kept apart from the single settings because it depends on two of them: the file may name the
// database and the command line the ledger, in either order.
Status CheckStationSettings(const StationSettings& settings) {
    if (!settings.central.empty() && settings.ledger.empty()) {
        return Usage("the central database needs a ledger: its records are what is sent (give --ledger)");
    }
    return {};
}

Status ParseStationCommandLine(const std::vector<std::string>& arguments, bool simulate, StationCommandLine& result) {
    StationCommandLine line = result;
    // The file's ports give way to the command line's, which add up.
    bool portsGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so "--central=host=db dbname=line" keeps "host=db
        // dbname=line" as its value.
        const std::size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
            hasValue = true;
        }
        // Parsing goes on after these, so a mistake in a later argument is still reported.
        if (option == "--help" || option == "--version" || option == "-h") {
            if (hasValue) return Usage(option + " takes no value");
            (option == "--version" ? line.version : line.help) = true;
            continue;
        }
        // Checked before a value is fetched, so an unknown last argument is called unknown and not
        // short of a value.
        const bool known = option == "--ledger" || option == "--port" || option == "--name" || option == "--jobs" ||
                           option == "--reboot-timeout" || option == "--central" ||
                           (simulate && option == "--simulate");
        if (!known) return Usage("unknown argument: " + arguments[i]);
        // "--name=" counts as having a value, an empty one, and so does not take the next
        // argument.
        if (!hasValue) {
            if (i + 1 >= arguments.size()) return Usage(option + " needs a value");
            value = arguments[++i];
        }
        if (option == "--simulate") {
            if (value.empty()) return Usage("--simulate needs a scenario");
            line.scenario = value;
            continue;
        }
        // Only the first --port clears the list. With 1-1 and 1-2 from the file, "--port 1-2
        // --port 2-1" leaves 1-2 and 2-1, and 1-2 is no duplicate.
        if (option == "--port" && !portsGiven) {
            line.settings.ports.clear();
            portsGiven = true;
        }
        if (Status applied = ApplyStationOption(option, value, line.settings); !applied) return applied;
    }
    // Help and version must work even when the settings do not fit together.
    if (!line.help && !line.version) {
        if (Status together = CheckStationSettings(line.settings); !together) return together;
    }
    result = std::move(line);
    return {};
}

Status ReadStationIni(const std::string& path, StationSettings& result) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};  // none: the defaults and the command line
    StationSettings settings = result;
    std::string text;
    std::size_t number = 0;
    std::string section;
    while (std::getline(in, text)) {
        ++number;
        const std::string line = Trimmed(text);
        // A comment mark counts only at the start of a line; in "name = a ; b" the value is "a ;
        // b".
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        const std::size_t equals = line.find('=');
        // Tested before the missing '=' is refused, since a section line normally has none.
        if (line.front() == '[' && line.back() == ']') {
            section = Trimmed(line.substr(1, line.size() - 2));
            continue;
        }
        if (equals == std::string::npos) return Usage(path + ": line " + std::to_string(number) + " is not a setting");
        std::string key = Trimmed(line.substr(0, equals));
        std::string value = Trimmed(line.substr(equals + 1));
        // Quotes come off after trimming, so blanks inside them survive. The size check keeps a
        // lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Keys of another section get its name in front, as in "Other/jobs", and are then refused
        // as unknown.
        if (!section.empty() && section != "General") key = section + "/" + key;
        Status problem;
        if (key == "ports") {
            // Cleared first, so a repeated ports key replaces the earlier list; the loop stops at
            // the first location refused.
            settings.ports.clear();
            std::istringstream ports(value);
            for (std::string port; problem && ports >> port;) problem = AddPort(key, port, settings.ports);
        } else if (key == "jobs") {
            problem = Jobs(key, value, settings.jobs);
        } else if (key == "reboot-timeout") {
            problem = RestartSeconds(key, value, settings.rebootTimeoutSeconds);
        } else if (key == "central") {
            // Left empty in the file: none.
            problem = Central(key, value, settings.central);
        } else if (key == "ledger" || key == "name") {
            // Left empty in the file: none (no ledger, the computer's name).
            (key == "ledger" ? settings.ledger : settings.name) = value;
        } else {
            problem = Usage("unknown setting '" + key + "'");
        }
        if (!problem) return problem.Err().Context(path);
    }
    result = std::move(settings);
    return {};
}

}  // namespace tolv
