// What a person sets for a station, wherever it is set: `tolv-update
// station`'s options, the station windows' command lines and station.ini. One
// parser and one set of limits for all of them, so that a setting one of them
// takes is taken by every other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "device/result.h"

namespace tolv {

// Downloads at once, and how long a device may take to restart, at most.
inline constexpr std::size_t kMaxStationJobs = 1000;
inline constexpr double kMaxRestartSeconds = 24 * 3600;

struct StationSettings {
    std::string ledger;              // empty: no ledger
    std::vector<std::string> ports;  // in order; empty: every port
    std::string name;                // empty: the computer's name
    std::size_t jobs = 0;            // 0: no limit
    double rebootTimeoutSeconds = 30;
    // The central database the ledger's records are sent to, as a libpq
    // connection string or URI; empty: none.
    std::string central;
};

// What is wrong with a setting is a usage failure, in words that name it
// (the option, or the file and its key) and what was given.

// A number of seconds from 0 to `most`; nothing for anything else (a range
// check alone would let "nan" through, as it compares false both ways).
std::optional<double> SecondsIn(const std::string& text, double most);

// One setting, by its command-line option ("--ledger", "--port", "--name",
// "--jobs", "--reboot-timeout", "--central") and its value. Ports add up (a location
// given twice is refused: its devices cannot be served twice), every other
// setting replaces the one before.
Status ApplyStationOption(const std::string& option, const std::string& value, StationSettings& settings);
// The settings together, once all are given: what is sent to the central
// database is the ledger's records, so a central database needs a ledger.
Status CheckStationSettings(const StationSettings& settings);

// The settings of a station's window: station.ini's keys first (when the
// file is there), then the command line's options.
struct StationCommandLine {
    StationSettings settings;
    std::string scenario;  // --simulate, when the program takes it
    bool help = false;
    bool version = false;
};
// `arguments` without the program's name; `simulate`: --simulate is taken.
// `line` holds what the command line starts from (the file's settings, the
// demo's scenario); on a problem it is left as it was.
Status ParseStationCommandLine(const std::vector<std::string>& arguments, bool simulate, StationCommandLine& line);
// station.ini: `key = value` lines (ledger, ports separated by spaces, name,
// jobs, reboot-timeout, central), comments after ';' or '#', an optional [General]
// section. A missing file leaves the settings as they are.
Status ReadStationIni(const std::string& path, StationSettings& settings);

}  // namespace tolv
