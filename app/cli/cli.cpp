/*
 * Turns a command line into one run of the tool and gives back its exit code. RunCli is the entry:
 * RunCommand parses the words with CLI11, checks what the parser cannot, and hands over to the
 * runner of the chosen command, of which list and the single-device status live here. Results go
 * to one stream and complaints to the other, so a script can read the first alone. A tape, when
 * asked for, wraps the HID platform before a device is touched and is finished after the command
 * has returned. Its verdict and the state of the output stream can then still turn the exit code
 * into a failure.
 */
#include "app/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "app/cli/images_command.h"
#include "app/cli/ledger_command.h"
#include "app/cli/ledger_report_command.h"
#include "session/central_ledger.h"
#include "app/cli/platform_stack.h"
#include "app/cli/report.h"
#include "app/cli/shelf_command.h"
#include "app/cli/station_command.h"
#include "session/run_outcome.h"
#include "session/station_settings.h"
#include "session/text_width.h"
#include "app/cli/update_command.h"
#include "app/common/session_tape.h"
#include "device/chid.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/identity.h"
#include "tolv_config.h"
#include "ui/window_host.h"
#include "session/device_session.h"
#include "update/identify.h"

namespace tolv::cli {

namespace {

// Shared by the check and its error message. A day is 86400 seconds, or 86400000 once RunStatus
// has turned it into milliseconds.
constexpr double kMaxWaitSeconds = 24 * 3600;
// RunCommand looks the first plain word up here before CLI11 sees it. A command registered below
// but left out here would be refused as unknown, and the list in that error message is written out
// by hand as well.
constexpr const char* kCommands[] = {"status", "list", "update", "images", "station", "ledger"};

// Four digits at least, padded with zeros and without a prefix: 0x137 becomes "0137". A 16-bit
// value needs at most four digits and the terminating zero, so the 8 bytes suffice.
std::string Hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

// A number of seconds from 0 to a day. The range check alone lets "nan"
// through (it compares false both ways) and would then mean 0.
CLI::Validator Seconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (!SecondsIn(text, kMaxWaitSeconds)) {
                // The cast to int makes the limit read "86400"; std::to_string of the double would
                // add six decimals.
                return "SECONDS must be a number from 0 to " + std::to_string(static_cast<int>(kMaxWaitSeconds)) +
                       ", got '" + text + "'";
            }
            // CLI11 takes an empty string from a validator as acceptance and any other text as the
            // reason for refusing.
            return {};
        },
        "", "Seconds");
}

// --help in plain words. CLI11 would print its own notation beside an
// option (`--jobs N:UINT in [1 - 1000] Needs: --all`, `FILE TEXT REQUIRED`);
// here an option shows only the name of its value, the range and the options
// it needs or cannot go with are said in its description (unless that says
// so already), and every description is wrapped to an 80-column terminal.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(kColumn);
        label("SUBCOMMAND", "COMMAND");
        label("SUBCOMMANDS", "COMMANDS");
        label("Positionals", "Arguments");
    }

    // What stands after the option's name in --help. A positional or an option of type size 0 (a
    // flag) gets nothing. One that takes a list gets dots, so --port reads "--port LOCATION ...".
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_positional() || opt->get_type_size() == 0) return {};
        std::string text = " " + ValueName(opt);
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
        return text;
    }

    // Builds the description in three steps, each adding a bracketed remark: the range, the
    // options needed, the options excluded. Wrapping comes last because the remarks change the
    // length of the text.
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string text = opt->get_description();
        // A range check describes itself as "UINT in [1 - 1000]".
        const std::string type = opt->get_type_name();
        // For "N:UINT in [1 - 1000]" the opening mark is 5 characters long and the dash 3, so the
        // pieces cut out are "1" and "1000" and the text gains " (N from 1 to 1000)". Each search
        // starts at the one before; a search from npos finds nothing, so a type without a range
        // falls through the test below.
        const std::size_t open = type.find(" in [");
        const std::size_t dash = type.find(" - ", open);
        const std::size_t close = type.find(']', dash);
        if (open != std::string::npos && dash != std::string::npos && close != std::string::npos) {
            text += " (" + ValueName(opt) + " from " + type.substr(open + 5, dash - open - 5) + " to " +
                    type.substr(dash + 3, close - dash - 3) + ")";
        }
        // An option already named in the text is not repeated: "With --all: at most N devices ..."
        // stays as it is. The test is a plain substring search, so a longer option name that
        // contains the shorter one counts as a mention too.
        for (const CLI::Option* other : opt->get_needs()) {
            if (text.find(other->get_name()) == std::string::npos) text += " (only with " + other->get_name() + ")";
        }
        // CLI11 records an exclusion on both options. One excludes() call therefore puts the
        // remark on each side, as with --replay and --simulate.
        for (const CLI::Option* other : opt->get_excludes()) {
            if (text.find(other->get_name()) == std::string::npos) text += " (not with " + other->get_name() + ")";
        }
        // The description column starts at 30 of 80, which leaves 50 characters a line.
        return WrapWords(text, kWidth - kColumn);
    }

    // The command's description is wrapped before it goes to CLI11's column printer, to the same
    // 50 characters as the options, so both lists line up.
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(), WrapWords(sub->get_description(), kWidth - kColumn),
                                 kColumn);
        return out.str();
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string text = app->get_description();
        return text.empty() ? std::string() : WrapWords(text, kWidth) + "\n";
    }

    // The commands inherit the tool's footer; it is said once, under the
    // list of commands.
    std::string make_footer(const CLI::App* app) const override {
        if (app->get_parent() != nullptr) return {};
        const std::string text = app->get_footer();
        return text.empty() ? std::string() : WrapWords(text, kWidth) + "\n";
    }

private:
    static constexpr std::size_t kWidth = 80;
    static constexpr std::size_t kColumn = 30;

    // The name given with type_name(), without the description a check adds
    // to it after a colon.
    static std::string ValueName(const CLI::Option* opt) {
        // "N:UINT in [1 - 1000]" gives "N". Without a colon find returns npos and substr keeps the
        // whole name, so "FILE" stays "FILE".
        const std::string type = opt->get_type_name();
        return type.substr(0, type.find(':'));
    }
};

// A station setting, checked by the parser every station front end shares.
CLI::Validator StationCheck(const std::string& option) {
    return CLI::Validator(
        [option](std::string& text) -> std::string {
            // A fresh object for each check: what is parsed into it is thrown away, and just the
            // verdict counts. CLI11 stores the value itself in the variable bound to the option.
            StationSettings settings;
            const Status checked = ApplyStationOption(option, text, settings);
            if (checked) return {};
            // CLI11 puts the option's name before it.
            const std::string& why = checked.Err().text;
            // rfind with position 0 is a test for "starts with". For "--jobs" the first 7
            // characters, name and space, are cut off; a text that does not begin with the option
            // is passed on whole.
            return why.rfind(option + " ", 0) == 0 ? why.substr(option.size() + 1) : why;
        },
        "", option);
}

// The diagnostics of the system calls: on stderr with --verbose, nowhere
// otherwise (a person gets the plain words of OpenWatcher instead).
std::unique_ptr<StreamSink> DiagnosticsFor(bool verbose, std::ostream& err) {
    // The sink keeps a reference to err, so the stream has to outlive it. Each line is flushed at
    // once so that it shows up while the call it describes is still recent.
    return std::make_unique<StreamSink>([verbose, &err](const std::string& line) {
        if (verbose) err << WithSeparator(line) << "\n" << std::flush;
    });
}

// Lists the interfaces without opening a session. A null scenario stands for the system's devices.
// An empty list is a success too, since nothing was searched for.
int RunList(const std::string* scenario, bool json, const CliEnvironment& env, std::ostream& out, std::ostream& err) {
    SteadyClock clock;
    PlatformStack stack;
    // No single device is picked out here, and notes from the assembly are dropped: every
    // interface is to appear, each with its verdict in its own row.
    if (Status assembled =
            AssemblePlatform(stack, scenario, clock, env.decorate, std::nullopt, [](const std::string&) {});
        !assembled) {
        err << "tolv-update: bad scenario: " << assembled.Err().text << "\n";
        return kExitUsage;
    }
    // The survey opens interfaces itself and says why one cannot be opened
    // in its own column.
    const std::vector<InterfaceSurvey> rows = SurveyInterfaces(stack.Top(), kSupportedVendorId);
    // Two usable devices that answer to one identity cannot be told apart by
    // an update; said where they are listed.
    const std::vector<std::vector<std::size_t>> shared = SharedIdentities(rows);
    // The index comes from the row's address within rows, and shared runs parallel to rows. The
    // argument must therefore be a reference to an element of rows; a copy would give a
    // meaningless index.
    auto ambiguous = [&rows, &shared](const InterfaceSurvey& row) { return !shared[&row - rows.data()].empty(); };
    // Handled before the test for an empty list, so a script gets an empty array, "[]", and not
    // the sentence meant for a person.
    if (json) {
        nlohmann::json array = nlohmann::json::array();
        for (const InterfaceSurvey& row : rows) {
            nlohmann::json j = SurveyJson(row);
            j["ambiguous"] = ambiguous(row);
            // Which the others are, where it is ambiguous.
            for (const std::size_t other : shared[&row - rows.data()]) {
                const HidInterfaceInfo& info = rows[other].info;
                // push_back turns the null value that j["shared_with"] starts as into an array, so
                // the key is absent from rows that are not ambiguous. An unknown location is
                // written as null, which keeps it apart from a real name.
                j["shared_with"].push_back(
                    {{"path", info.path},
                     {"location", info.location.empty() ? nlohmann::json() : nlohmann::json(info.location)}});
            }
            array.push_back(std::move(j));
        }
        out << Dump(array, 2) << "\n";
        return kExitOk;
    }
    if (rows.empty()) {
        out << "No HID interfaces present\n";
        return kExitOk;
    }
    for (const InterfaceSurvey& row : rows) {
        // The text row is drawn from the same JSON as the --json output, so both agree on which
        // values are unknown. The object is const, and nlohmann's const operator[] does not add
        // keys, so the keys read below have to exist.
        const nlohmann::json j = SurveyJson(row);
        auto hex = [&](const char* key) {
            return j[key].is_null() ? std::string("????") : Hex4(j[key].get<std::uint16_t>());
        };
        auto text = [&](const std::string& value) { return value.empty() ? std::string("-") : value; };
        out << row.info.path << "  " << hex("vendor_id") << ":" << hex("product_id") << "  release "
            << (j["release"].is_null() ? std::string("-") : "0x" + hex("release")) << "  usage "
            << (j["usage"].is_null() ? std::string("-") : "0x" + hex("usage")) << "  location "
            << text(row.info.location) << "  serial " << text(row.info.serial) << "  " << VerdictText(row);
        if (ambiguous(row)) {
            const std::size_t at = static_cast<std::size_t>(&row - rows.data());
            out << " (ambiguous: " << SharedIdentityText(rows, at, shared[at]) << ")";
        }
        out << "\n";
    }
    return kExitOk;
}

// "sim:1 at port:1 has the serial number TWIN too; this is sim:0 at port:0
// (--device LOCATION chooses one)"; empty: no other device shares it.
std::string TwinsText(const std::vector<HidInterfaceInfo>& others, const DeviceFacts& facts) {
    // Several interfaces can sit at one location, so each location is named once, with the path of
    // the first interface met there. Given sim:1 and sim:2 at port:1 and sim:3 at port:2, the text
    // names sim:1 and sim:3. With two locations seen, the verb is " have".
    std::vector<std::string> seen;
    std::string text;
    for (const HidInterfaceInfo& info : others) {
        if (std::find(seen.begin(), seen.end(), info.location) != seen.end()) continue;
        seen.push_back(info.location);
        if (!text.empty()) text += ", ";
        text += info.path + " at " + info.location;
    }
    if (text.empty()) return text;
    return text + (seen.size() > 1 ? " have" : " has") + " the serial number " + facts.serial + " too; this is " +
           facts.path + " at " + facts.location + " (--device LOCATION chooses one)";
}

// What RunStatus needs from the command line. Without a device the search is not narrowed; a null
// interrupts means that no console is there to deliver Ctrl-C.
struct StatusOptions {
    double waitSeconds = 0;
    bool json = false;
    bool verbose = false;
    std::optional<std::string> device;
    const Interrupts* interrupts = nullptr;
};

// Runs one status-only session, prints what it found and maps the outcome to an exit code. The
// facts and the twins are read from the session and the filter, so both must still be alive when
// the result is printed.
int RunStatus(const std::string* scenario, const StatusOptions& options, const CliEnvironment& env, std::ostream& out,
              std::ostream& err) {
    // The order of the declarations matters: locals are destroyed in reverse, so the session,
    // declared last, goes before the clock, stack, diagnostics and listener it was given
    // references to.
    auto clock = std::make_unique<SteadyClock>();
    auto stack = std::make_unique<PlatformStack>();
    if (Status assembled = AssemblePlatform(*stack, scenario, *clock, env.decorate, options.device,
                                            [&err](const std::string& text) { err << text << "\n"
                                                                                  << std::flush; });
        !assembled) {
        err << "tolv-update: bad scenario: " << assembled.Err().text << "\n";
        return kExitUsage;
    }
    auto diagnostics = DiagnosticsFor(options.verbose, err);
    // Nothing is ever downloaded here: any Ctrl-C, hang-up or request to end
    // ends the search at once.
    auto downloading = std::make_unique<std::atomic<int>>(0);
    StopWeigher weigher(SignalsOf(options.interrupts), {}, *downloading, [](const std::string&) {});
    SessionOptions sessionOptions;
    // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0016 s gives 1.6 + 0.5 =
    // 2.1, hence 2 ms. The upper bound set by Seconds() keeps the product far inside 64 bits.
    sessionOptions.findWithinMs = static_cast<std::uint64_t>(options.waitSeconds * 1000.0 + 0.5);
    sessionOptions.statusOnly = true;
    // A replay that has left its recording stops the search at once, ahead of any signal; going on
    // would put questions to a tape that no longer matches.
    sessionOptions.stop = [&weigher, platforms = stack.get()] {
        return ReplayDiffers(*platforms) ? StopLevel::Now : weigher.Level();
    };
    // The two lines are printed once, as the session ends.
    auto listener = std::make_unique<SessionListener>();
    auto session = std::make_unique<DeviceSession>(stack->Top(), *stack->filter, *clock, *diagnostics,
                                                   kSupportedVendorId, *listener, std::move(sessionOptions));
    const SessionResult result = session->Run();

    int code = kExitOk;
    // A replay that met another call ends as a difference, said as the run
    // ends; no Ctrl-C came.
    const bool differs = !ReplayDifferenceAtResult(*stack).empty();
    // The difference outranks the session's own outcome. Stopping through the stop callback could
    // otherwise be reported as an interruption, with the exit code of one.
    switch (differs ? SessionOutcome::Failed : result.outcome) {
        case SessionOutcome::Interrupted:
            err << "tolv-update: interrupted\n";
            code = kExitInterrupted;
            break;
        case SessionOutcome::NotFound:
            // Not finding a device is a result and not an error, so it goes to stdout in both
            // forms; the exit code tells it apart from success.
            if (options.json) {
                out << Dump(NotFoundJson(), 2) << "\n";
            } else {
                out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
            }
            code = kExitNotFound;
            break;
        case SessionOutcome::Ambiguous:
        case SessionOutcome::Failed:
            // When the replay differs, the session's error would be a consequence and not the
            // cause, so it is left out here and EndTape reports the problem.
            if (!differs) err << "error: " << result.error << "\n";
            code = kExitFailed;
            break;
        // Any outcome not named above counts as found and leaves the code at kExitOk. A new
        // SessionOutcome that is a failure needs a case of its own.
        default: {
            const DeviceFacts facts = session->Facts();
            if (options.json) {
                out << Dump(FoundJson(facts), 2) << "\n";
            } else {
                out << facts.deviceLine << "\n" << facts.stateLine << "\n";
            }
            // Found by its port among devices that share its serial number:
            // which one this is, said where a person reads it.
            if (!options.device) {
                if (const std::string twins = TwinsText(stack->filter->AnsweringElsewhere(), facts); !twins.empty()) {
                    err << "tolv-update: " << twins << "\n";
                }
            }
        }
    }
    // Each case leaves the switch by break or by its end, and none returns, so every outcome
    // reaches this call. An early return added above would skip it.
    session->WindUp();
    return code;
}

bool IsCommand(const std::string& word) {
    return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

// The command's output is its result: one that did not reach stdout is no
// success, except when the reader closed the pipe, which is its own choice
// (`| head -n 1`); a full disk or a broken terminal is not. Either way the
// command has run to its end, and stderr says what was lost.
int JudgeOutput(int code, std::ostream& out, std::ostream& err, const CliEnvironment& env) {
    // Buffered text may fail to be written only when it is flushed, so the state of the stream
    // means nothing before this.
    out.flush();
    if (out.good()) return code;
    // The reason comes from the environment and may be unknown: 0 leaves it out of the message,
    // and such a failure is not taken for a closed pipe.
    const int error = env.outputError ? env.outputError() : 0;
    if (error == EPIPE) {
        err << "tolv-update: the output was cut short: its reader closed the pipe; the command ran to its end\n";
        return code;
    }
    const std::string why = error != 0 ? ": " + std::generic_category().message(error) : "";
    err << "error: the output could not be written" << why << " (the command itself ended with exit code " << code
        << ")\n";
    // A code that already tells of a failure is kept, being more exact. kExitOk and kExitNotFound
    // are not in the list and become kExitFailed, because the reader did not get the answer they
    // stand for.
    const bool failedAnyway = code == kExitFailed || code == kExitUsage || code == kExitInterrupted;
    return failedAnyway ? code : kExitFailed;
}

// --record and --replay: the tape goes around the devices the command talks
// to (under the test's decoration, if any). False when its files cannot be
// used, said on err.
bool StartTape(const app::TapeRequest& request, bool simulated, CliEnvironment& environment,
               std::shared_ptr<app::Tape>& tape, std::ostream& err) {
    // Without a request the tape stays null and the environment unchanged, and EndTape later
    // passes the code through.
    if (!request.Any()) return true;
    Result<std::shared_ptr<app::Tape>> opened = app::Tape::Open(request, simulated);
    if (!opened) {
        err << "tolv-update: " << opened.Err().text << "\n";
        return false;
    }
    tape = std::move(opened).Value();
    // The capture copies the earlier decoration before the new function is assigned over it;
    // reading environment.decorate inside the call instead would find this very function. The
    // lambda also shares ownership of the tape, which therefore lives as long as any copy of the
    // environment.
    environment.decorate = [tape, between = environment.decorate](HidPlatform& devices) {
        return tape->Wrap(devices, between);
    };
    return true;
}

// The recording written out and the replay compared with the run: a replay
// that differs is a failed run, whatever the command made of it.
int EndTape(int code, app::Tape* tape, std::ostream& err) {
    // No tape or an empty problem leaves the command's code alone. Any problem replaces it, so
    // even an exit 3 for "not found" becomes kExitFailed.
    if (tape == nullptr) return code;
    const std::string problem = tape->Finish();
    if (problem.empty()) return code;
    err << "tolv-update: " << problem << "\n";
    return kExitFailed;
}

// Parses, checks and dispatches, in that order, and returns the exit code from each path. The tape
// is handed out through a reference so that the caller can finish it once the command's devices
// and sessions are gone.
int RunCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const CliEnvironment& given,
               std::shared_ptr<app::Tape>& tape) {
    CliEnvironment env = given;  // --record and --replay add to its decoration
    // No option of the tool itself takes a value, so the first word that is
    // no option is the command; name it when it is none of ours.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i] != nullptr ? argv[i] : "";
        // Only the first plain word is judged, and later ones are left to CLI11. With no plain
        // word at all the loop ends quietly, and the parser handles --help, --version or the lack
        // of a command.
        if (word.empty() || word[0] == '-') continue;
        if (!IsCommand(word)) {
            err << "tolv-update: unknown command '" << word
                << "' (the commands are status, list, update, images, station and ledger; see tolv-update --help)\n";
            return kExitUsage;
        }
        break;
    }

    CLI::App app{
        "Brings the firmware of a supported USB HID device up to date with the image built into this tool.\n"
        "Without --simulate the system's HID devices are used (Linux: /dev/hidraw*).",
        "tolv-update"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.group("Commands");  // the heading of the commands in --help (each takes it from here)
    app.footer(
        "To try it without a device: tolv-update update --simulate 'class=3,rel=0x0137' updates a simulated "
        "device of kind 3 from release 1.37 to \"FW up to date\". status, list, update and station take "
        "--simulate SPEC (see their --help); the scenario language is in the README.");
    app.require_subcommand(1);
    app.set_version_flag("--version",
                         std::string("tolv-update ") + kVersionText + "\nfirmware images: " + FirmwareSetText());

    const std::string scenarioHelp =
        "Use simulated devices described by SPEC instead of the system's, e.g. 'class=3,rel=0x0137' (a device "
        "of kind 3 at release 1.37): DEVICE(;DEVICE)*, "
        "DEVICE = KEY=VALUE(,KEY=VALUE)*, keys vid pid rel usage inlen class block max info fail echo "
        "setfail getfail unplug open details attributes caps after reboot at dev port serial xfer (see README)";
    const std::string deviceHelp =
        "Only the device that `tolv-update list` shows with this node path, location or serial number is "
        "searched (one device of several)";
    const std::string verboseHelp = "Also print the diagnostics of failing system calls on stderr";

    // One set of variables serves several commands, which works because exactly one command is
    // accepted. A value alone does not tell whether its option was given; the code below asks
    // count() on the chosen command for that.
    std::string scenario;
    std::string device;
    double waitSeconds = 0;
    // The help texts of --reboot-timeout repeat this default in words, so the two have to change
    // together.
    double rebootSeconds = 30;
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    bool all = false;
    // 0 stands for "not given" and is passed on to the runners. The ranges of status and update
    // start at 1, so a user cannot type it there.
    std::size_t jobs = 0;
    app::TapeRequest tapeRequest;
    // Recording and replaying, on every command that talks to devices.
    auto addTape = [&tapeRequest](CLI::App* sub, bool replayable = true) {
        auto* record = sub->add_option("--record", tapeRequest.recordPath,
                                       "Write every call on the HID devices to FILE, a line of JSON each; node paths "
                                       "and serial numbers are replaced by placeholders")
                           ->type_name("FILE");
        // Plain names without a recording to keep them in would be a
        // mistake passed over in silence.
        sub->add_flag("--record-plain", tapeRequest.recordPlain,
                      "With --record: keep node paths and serial numbers as they are")
            ->needs(record);
        // A station runs until it is stopped; a recording of one has no end
        // that a replay could stop at.
        if (!replayable) return;
        // A replay brings its own answers, so combining it with simulated devices would leave two
        // sources for the same calls.
        auto* replay =
            sub->add_option("--replay", tapeRequest.replayPath,
                            "Answer from a recording made with --record instead of the devices; a call that differs "
                            "from the recorded one ends the run with an error naming the line")
                ->type_name("FILE")
                ->excludes("--simulate");
        sub->add_flag("--replay-fast", tapeRequest.replayFast,
                      "With --replay: answer at once instead of at the recorded pace")
            ->needs(replay);
    };
    const std::string allHelp = "Every connected device at once, each known by its location or serial number";

    auto* status = app.add_subcommand("status",
                                      "Find the device once and print its version line and state line.\n"
                                      "Exit 0 when found, 3 when not.");
    status->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");
    status->add_option("--wait", waitSeconds, "Keep searching every 100 ms for up to SECONDS")
        ->type_name("SECONDS")
        ->check(Seconds());
    auto* statusDevice = status->add_option("--device", device, deviceHelp)->type_name("DEVICE");
    auto* statusAll = status->add_flag("--all", all, allHelp)->excludes(statusDevice);
    // The limit is meaningless for one device, hence the need for --all. Both bounds are spelled
    // as std::size_t so that the check has the type of the variable.
    status->add_option("--jobs", jobs, "With --all: at most N devices are asked at once (default: 16)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000}))
        ->needs(statusAll);
    status->add_flag("--json", json, "Print one JSON object instead of the two lines (with --all: an array)");
    status->add_flag("--verbose", verbose, verboseHelp);
    addTape(status);

    auto* list = app.add_subcommand("list", "List every HID interface with the search's verdict on it.");
    list->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");
    list->add_flag("--json", json, "Print a JSON array of the interfaces");
    addTape(list);

    auto* update = app.add_subcommand(
        "update",
        "Find the device and, when its state is \"FW ready to update\", send it the firmware and wait for it to "
        "restart.\nExit 0 when it then reports \"FW up to date\", 1 on any failure, 2 when already up to date, "
        "3 when not found, 130 when stopped with Ctrl-C.");
    update->add_option("--simulate", scenario, scenarioHelp)->type_name("SPEC");
    update->add_option("--wait", waitSeconds, "Keep searching every 100 ms for up to SECONDS")
        ->type_name("SECONDS")
        ->check(Seconds());
    update
        ->add_option("--reboot-timeout", rebootSeconds,
                     "How long to wait for the device to go away and come back after the update (default 30)")
        ->type_name("SECONDS")
        ->check(Seconds());
    auto* updateDevice = update->add_option("--device", device, deviceHelp)->type_name("DEVICE");
    auto* allFlag = update->add_flag("--all", all, allHelp + "; exit 0 when every updated device is up to date")
                        ->excludes(updateDevice);
    update->add_option("--jobs", jobs, "With --all: at most N devices download at once (default: all)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000}))
        ->needs(allFlag);
    auto* jsonFlag = update->add_flag("--json", json, "Print one JSON object per line as things happen");
    auto* quietFlag = update->add_flag("--quiet", quiet, "Print only the final lines and errors");
    // Keeps the choice of the output mode further down free of conflicts: --json and --quiet
    // cannot both be set. The station has the same exclusion.
    quietFlag->excludes(jsonFlag);
    update->add_flag("--verbose", verbose, verboseHelp);
    addTape(update);

    auto* images = app.add_subcommand(
        "images",
        "List the firmware images this program carries: ID, the kinds that use it, size and SHA-256 of the bytes "
        "it holds,\nand whether they are the maker's set or the placeholders. Exit 1 when an image is not the one "
        "the program was built with.");
    images->add_flag("--json", json, "Print one JSON object");

    std::vector<std::string> ports;
    std::string ledgerPath;
    std::string stationName;
    std::string stationCentral;
    auto* station = app.add_subcommand(
        "station",
        "Keep running and update every supported device as it is plugged in, once each time it is plugged in.\n"
        "Each result is written to the ledger (--ledger) before it is shown. The first Ctrl-C or SIGTERM takes no "
        "new device,\nlets the running downloads finish and ends (exit 0); a second Ctrl-C stops them before their "
        "next blocks (exit 130).\nExit 1 when the ledger cannot be used or written.");
    station->add_option("--simulate", scenario, scenarioHelp + "; also leave and repeat")->type_name("SPEC");
    station
        ->add_option("--port", ports,
                     "Only the devices plugged in at this location (as `tolv-update list` shows it); may be repeated. "
                     "Devices elsewhere are left alone")
        ->type_name("LOCATION");
    station
        ->add_option("--ledger", ledgerPath, "Append one JSON line per finished insertion to FILE, chained by SHA-256")
        ->type_name("FILE");
    station->add_option("--name", stationName, "The station's name in the ledger (default: the computer's name)")
        ->type_name("NAME");
    station
        ->add_option("--central", stationCentral,
                     "Also send every ledger record to this PostgreSQL database (a libpq connection string or URI; "
                     "the password goes in ~/.pgpass). The station never waits for it: the ledger keeps the "
                     "records until they are sent")
        ->type_name("CONNINFO");
    // The range is written into the description by hand because StationCheck gives HelpFormatter
    // none to read. It uses kMaxStationJobs, so the help follows the constant.
    station
        ->add_option(
            "--jobs", jobs,
            "At most N devices download at once (default: all) (N from 1 to " + std::to_string(kMaxStationJobs) + ")")
        ->type_name("N")
        ->check(StationCheck("--jobs"));
    station
        ->add_option("--reboot-timeout", rebootSeconds,
                     "How long to wait for a device to go away and come back after its update (default 30)")
        ->type_name("SECONDS")
        ->check(StationCheck("--reboot-timeout"));
    auto* stationJson = station->add_flag("--json", json, "Print one JSON object per line as things happen");
    station->add_flag("--quiet", quiet, "Print only each device's result and errors")->excludes(stationJson);
    station->add_flag("--verbose", verbose, verboseHelp);
    addTape(station, false);

    std::string ledgerFile;
    auto* ledger = app.add_subcommand("ledger", "Look at a station's ledger.");
    // "ledger" alone does nothing, so exactly one of its own commands is demanded, just as the
    // tool demands one command.
    ledger->require_subcommand(1);
    auto* verify = ledger->add_subcommand(
        "verify",
        "Check the ledger's chain. Exit 0 with the counts when it is intact, 1 naming the first line "
        "that was changed,\nremoved, moved or cut short.");
    // Without --central a FILE is needed (said below in CLI11's words).
    verify->add_option("FILE", ledgerFile, "The ledger");
    auto* verifyJson = verify->add_flag("--json", json, "Print one JSON object");
    LedgerKept kept;
    // PositiveNumber refuses 0, so a count that was given is at least 1.
    verify
        ->add_option("--records", kept.records,
                     "The number of records it held when it was last seen (a station says it when it stops): fewer "
                     "now is an error")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    verify
        ->add_option("--last-hash", kept.lastHash,
                     "The hash of its last record when it was last seen (of record N with --records): a ledger "
                     "without that record is an error")
        ->type_name("HEX");
    // Three commands fill the same variable: verify and push with --central, init-central with its
    // positional. One check of the connection string after parsing therefore covers them all.
    std::string central, centralStation;
    const char* centralHelp =
        "The central database: a libpq connection string or URI (a password comes from ~/.pgpass "
        "or PGPASSFILE, never from here)";
    auto* verifyCentral =
        verify
            ->add_option("--central", central,
                         std::string(centralHelp) + ": check every station's chain there, and compare it with FILE")
            ->type_name("CONNINFO")
            ->excludes(verifyJson);
    verify->add_option("--station", centralStation, "With --central: that station only")
        ->type_name("NAME")
        ->needs(verifyCentral);
    auto* push = ledger->add_subcommand(
        "push", "Send the ledger's records that the central database does not hold yet (exit 1 on a conflict).");
    push->add_option("FILE", ledgerFile, "The ledger")->required();
    push->add_option("--central", central, centralHelp)->type_name("CONNINFO")->required();
    auto* initCentral = ledger->add_subcommand("init-central", "Create the central database's schema.");
    initCentral->add_option("CONNINFO", central, centralHelp)->required();
    auto* csv = ledger->add_subcommand("csv", "Print the ledger's records as CSV (exit 1 when its chain is broken).");
    csv->add_option("FILE", ledgerFile, "The ledger")->required();
    // AddLedgerReport gets this by reference before parsing and RunLedgerReport reads it
    // afterwards, so it has to live in this scope and not in an inner one.
    LedgerReportArgs reportArgs;
    auto* ledgerReport = AddLedgerReport(*ledger, reportArgs);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // --help (of the command or a subcommand) and --version
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        if (what.empty()) what = "bad command line";
        err << "tolv-update: " << what << " (see tolv-update --help)\n";
        return kExitUsage;
    }

    // An empty name would match no interface and read as "no device" (exit
    // 3), when the mistake is on the command line.
    for (auto* sub : {status, update}) {
        if (*sub && sub->count("--device") > 0 && device.empty()) {
            err << "tolv-update: --device needs a node path, a location or a serial number (see tolv-update --help)\n";
            return kExitUsage;
        }
    }

    // Null means the system's devices. Testing count() instead of the text keeps an empty SPEC
    // apart from no SPEC: the former still goes to the scenario check. The pointer refers to the
    // local string above and is valid until this function returns.
    const std::string* simulated = nullptr;
    std::optional<std::string> onePath;
    for (auto* sub : {status, list, update}) {
        if (*sub && sub->count("--simulate") > 0) simulated = &scenario;
        if (*sub && sub != list && sub->count("--device") > 0) onePath = device;
    }
    if (*station && station->count("--simulate") > 0) simulated = &scenario;
    // The ledger commands that use the database branch off here, before the tape and the console
    // are touched, since they talk to no HID device. The connection string is checked once for all
    // three before any of them runs.
    if (*push || *initCentral || (*verify && verify->count("--central") > 0)) {
        if (const Status usable = CheckCentralConnInfo(central); !usable) {
            err << "tolv-update: " << usable.Err().text << " (see tolv-update --help)\n";
            return kExitUsage;
        }
        if (*push) return RunLedgerPush(ledgerFile, central, out, err);
        if (*initCentral) return RunLedgerInitCentral(central, out, err);
        // Both options describe one ledger file as it was last seen, so the check against the
        // database turns them away instead of ignoring them.
        if (verify->count("--records") + verify->count("--last-hash") > 0) {
            err << "tolv-update: --records and --last-hash are not for --central (see tolv-update --help)\n";
            return kExitUsage;
        }
        return RunLedgerVerifyCentral(central, centralStation, ledgerFile, out, err);
    }
    // This comes after the --central branch, where FILE may be left out.
    if (*verify && ledgerFile.empty()) {
        err << "tolv-update: FILE is required (see tolv-update --help)\n";
        return kExitUsage;
    }
    if (*verify) {
        // An empty result stands both for "not given" and for text that is no hash, so count()
        // decides whether it is an error.
        kept.lastHash = RecordHashOf(kept.lastHash);
        if (verify->count("--last-hash") > 0 && kept.lastHash.empty()) {
            err << "tolv-update: --last-hash needs the 64 hex digits of a record's hash (see tolv-update --help)\n";
            return kExitUsage;
        }
        return RunLedgerVerify(ledgerFile, kept, json, out, err);
    }
    if (*csv) return RunLedgerCsv(ledgerFile, out, err);
    if (*ledgerReport) return RunLedgerReport(reportArgs, out, err);
    if (*station) {
        // The station's settings are checked as the station windows check theirs.
        StationSettings checked;
        std::vector<std::pair<const char*, std::string>> given;
        for (const std::string& port : ports) given.emplace_back("--port", port);
        if (station->count("--ledger") > 0) given.emplace_back("--ledger", ledgerPath);
        if (station->count("--central") > 0) given.emplace_back("--central", stationCentral);
        for (const auto& [option, value] : given) {
            if (const Status applied = ApplyStationOption(option, value, checked); !applied) {
                err << "tolv-update: " << applied.Err().text << " (see tolv-update --help)\n";
                return kExitUsage;
            }
        }
        // Runs after the single checks because it looks at the settings together, and for that
        // each value must have been applied.
        if (const Status together = CheckStationSettings(checked); !together) {
            err << "tolv-update: " << together.Err().text << " (see tolv-update --help)\n";
            return kExitUsage;
        }
    }
    if (*images) return RunImages(json, out, err);
    if (simulated != nullptr) {
        // The scenario is checked before StartTape opens the tape's files, so a mistyped SPEC ends
        // the run before a recording is begun.
        if (const std::string bad = app::ScenarioError(*simulated); !bad.empty()) {
            err << "tolv-update: bad scenario: " << bad << "\n";
            return kExitUsage;
        }
    }
    if (*station && !ledgerPath.empty() && !tapeRequest.recordPath.empty()) {
        // Both would append to one file: the ledger would stop at its first
        // record, the recording would hold records among its calls.
        std::error_code ec;
        // Equal text catches the case where neither file exists yet, in which equivalent() can
        // only report an error. equivalent() catches two spellings of, or links to, one existing
        // file. An error from it is read as "not the same".
        if (ledgerPath == tapeRequest.recordPath ||
            (std::filesystem::equivalent(ledgerPath, tapeRequest.recordPath, ec) && !ec)) {
            err << "tolv-update: --record and --ledger name the same file " << ledgerPath
                << " (see tolv-update --help)\n";
            return kExitUsage;
        }
    }
    // Changes env.decorate, so it must precede RunList, RunStatus and the copy into
    // options.decorate; otherwise the command would talk to the devices past the tape.
    if (!StartTape(tapeRequest, simulated != nullptr, env, tape, err)) return kExitUsage;
    // Leaves before the signals are taken over, so Ctrl-C keeps its usual effect on a listing.
    if (*list) return RunList(simulated, json, env, out, err);

    // Only the commands that wait take Ctrl-C over.
    const Interrupts* interrupts = env.console != nullptr ? &env.console->CatchInterrupts() : nullptr;
    // The tape can then ask whether the user interrupted the run. The lambda copies the pointer
    // and asks anew at each call, so it sees a Ctrl-C that comes later.
    if (tape && interrupts != nullptr) tape->WatchInterruptions([interrupts] { return interrupts->Any(); });
    if (*status && !all) {
        StatusOptions options;
        options.waitSeconds = waitSeconds;
        options.json = json;
        options.verbose = verbose;
        options.device = onePath;
        options.interrupts = interrupts;
        return RunStatus(simulated, options, env, out, err);
    }
    // Filled once for update, for --all and for the station; the latter two copy it and override
    // what differs.
    UpdateOptions options;
    options.waitSeconds = waitSeconds;
    options.rebootTimeoutSeconds = rebootSeconds;
    // A single update asks just for a terminal. The station and --all ask whether the cursor can
    // be moved and set the field again in their own copies.
    options.progressBar = env.console != nullptr && env.console->StdoutIsTerminal();
    options.mode = json ? OutputMode::Json : quiet ? OutputMode::Quiet : OutputMode::Plain;
    options.verbose = verbose;
    options.device = onePath;
    options.interrupts = interrupts;
    options.decorate = env.decorate;
    if (*station) {
        StationCommandOptions stationOptions;
        stationOptions.update = options;
        stationOptions.update.device.reset();
        stationOptions.update.progressBar = env.console != nullptr && env.console->StdoutMovesCursor();
        if (stationOptions.update.progressBar) {
            Console* console = env.console;
            // The size is read anew at each call, so a resized window is noticed. Without a
            // progress display the function stays unset. The console pointer is copied, so the
            // lambda does not depend on the local env.
            stationOptions.terminalSize = [console] { return console->StdoutSize(); };
        }
        stationOptions.station.ledger = ledgerPath;
        stationOptions.station.ports = ports;
        stationOptions.station.name = stationName;
        // Still 0 when --jobs was not given.
        stationOptions.station.jobs = jobs;
        stationOptions.station.rebootTimeoutSeconds = rebootSeconds;
        stationOptions.station.central = stationCentral;
        return RunStation(simulated, stationOptions, out, err);
    }
    // The flag --all exists on status and update alone, so one test of status is enough to choose
    // the runner.
    if (all) {
        ShelfOptions shelf;
        shelf.update = options;
        shelf.jobs = jobs;
        shelf.update.progressBar = env.console != nullptr && env.console->StdoutMovesCursor();
        if (shelf.update.progressBar) {
            Console* console = env.console;
            shelf.terminalSize = [console] { return console->StdoutSize(); };
        }
        return *status ? RunStatusAll(simulated, shelf, out, err) : RunUpdateAll(simulated, shelf, out, err);
    }
    // Every other command has returned by now, which leaves update for a single device. A new
    // command needs its branch above this line, or it would run an update.
    return RunUpdate(simulated, options, out, err);
}

}  // namespace

int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const CliEnvironment& env) {
    std::shared_ptr<app::Tape> tape;
    const int code = RunCommand(argc, argv, out, err, env, tape);
    // The tape is finished first, so its verdict is part of the code that JudgeOutput weighs and
    // quotes. A run without a tape passes null, which EndTape accepts.
    return JudgeOutput(EndTape(code, tape.get(), err), out, err, env);
}

}  // namespace tolv::cli
