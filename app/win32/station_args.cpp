/*
 * Converts the station's wide arguments to narrow strings for the parser shared with the command
 * line, and builds the help text, whose entries are kept by hand apart from that parser.
 */
#include "app/win32/station_args.h"

#include "device/windows/win_text.h"

namespace tolv::win {

tolv::Status ParseStationArgs(const std::vector<std::wstring>& arguments, bool demo, StationArgs& args) {
    std::vector<std::string> narrow;
    // One output per argument, in order, so an option given as two arguments, such as --jobs 2,
    // still has its value right after it.
    for (const std::wstring& argument : arguments) narrow.push_back(Narrow(argument));
    return ParseStationCommandLine(narrow, demo, args);
}

std::string StationUsage(const std::string& program, bool demo) {
    // The first newline must stay at the end of the option list: for a bad command line wWinMain
    // shows only the text before it.
    std::string text = "usage: " + program + (demo ? " [--simulate SPEC]" : "") +
                       " [--ledger FILE] [--port LOCATION]... [--name NAME] [--jobs N] [--reboot-timeout SECONDS] "
                       "[--central CONNINFO] [--help] [--version]\n\n"
                       "A tile per port: each supported device plugged in is updated, once each time it is "
                       "plugged in.\n\n";
    if (demo) text += "--simulate SPEC\tthe simulated devices (the scenario language of tolv-update)\n";
    // --central is listed although wWinMain refuses a non-empty value with kExitUsage.
    text +=
        "--ledger FILE\tappend one JSON line per finished insertion to FILE, chained by SHA-256\n"
        "--port LOCATION\tonly the devices plugged in at this location, a tile each in this order; may be "
        "repeated\n"
        "--name NAME\tthe station's name in the header and the ledger (default: the computer's name)\n"
        "--jobs N\tat most N devices download at once (default: all)\n"
        "--reboot-timeout SECONDS\thow long to wait for a device to come back after its update (default 30)\n"
        "--central CONNINFO\tnot on Windows: send the ledger with `tolv-update ledger push` from a Linux "
        "machine\n"
        "--help\tthis text\n"
        "--version\tthe program's version";
    return text;
}

}  // namespace tolv::win
