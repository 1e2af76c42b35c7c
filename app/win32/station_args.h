// The station window's command line, as `tolv-update station` takes it:
//
//   Tolv_station [--ledger FILE] [--port LOCATION]... [--name NAME] [--jobs N]
//                [--reboot-timeout SECONDS] [--help] [--version]
//
// and, for Tolv_station_demo, --simulate SPEC. Each option takes its value
// as the next argument or after "="; the limits are the command line's.
#pragma once

#include <string>
#include <vector>

#include "session/station_settings.h"

namespace tolv::win {

using StationArgs = tolv::StationCommandLine;

// Fills `args` from the arguments (without the program's name); a usage
// failure says the problem with them in words. `demo` takes --simulate
// (`args.scenario` holds its default beforehand).
tolv::Status ParseStationArgs(const std::vector<std::wstring>& arguments, bool demo, StationArgs& args);

// The usage line and what each option does; `program` is the file's name
// without ".exe".
std::string StationUsage(const std::string& program, bool demo);

}  // namespace tolv::win
