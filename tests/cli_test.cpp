// tolv-update as a script sees it: what it prints and how it exits, on
// simulated devices (in real time, as the command runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "cli_tool.h"
#include "session/interface_words.h"
#include "tolv_config.h"

namespace tolv::cli {
namespace {

using test::Lines;
using test::RunTool;
using test::ToolRun;

// Gives a vendor ID that is certain to differ from the configured one: 0x0001, or 0x0002 when
// kSupportedVendorId is itself 0x0001. It is written as 0x and four hex digits, ready to be pasted
// after "vid=" in a scenario, so the tests hold whatever vendor the build is set up for.
std::string OtherVendor() {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", kSupportedVendorId == 0x0001 ? 0x0002 : 0x0001);
    return text;
}

// One row of the status table. The scenario goes to --simulate unchanged, and the two lines are
// expected without their newlines. When deviceLine is empty, stateLine is not looked at.
struct StatusCase {
    std::string scenario;
    std::string deviceLine;  // empty: not found
    std::string stateLine;
};

// The expected wording is spelled out here instead of being taken from the tool, so a changed word
// in the output makes these tests fail.
const std::string kReady = "FW ready to update";
const std::string kCurrent = "FW up to date";
const std::string kUnsupported = "HW not supported, can not update";
// The caller passes the version already padded to its printed width. The high byte of the release
// fills two columns without a leading zero, and the low byte keeps both digits: 0x0136 is " 1.36",
// while 0x1A03 is "1A.03".
std::string Line(const char* version) { return std::string("Device Connected - FW Version: ") + version; }

TEST(StatusCommand, ReportsKindVersionAndState) {
    // In a scenario, ';' separates interfaces and ',' separates the fields of one. Fields left out
    // take defaults, and an interface that names no class is judged by kind 3's window, which is
    // why the rows for the other kinds say class=none or class=2. Each window is probed on both
    // sides of its edges: for kind 3, 0x0137 and 0x0143 are ready, 0x0144 is current, and the
    // neighbours 0x0136 and 0x0145 are unsupported.
    const StatusCase cases[] = {
        // Kind 3's window.
        {"rel=0x0136", Line(" 1.36"), kUnsupported},
        {"rel=0x0137", Line(" 1.37"), kReady},
        {"rel=0x0143", Line(" 1.43"), kReady},
        {"rel=0x0144", Line(" 1.44"), kCurrent},
        {"rel=0x0145", Line(" 1.45"), kUnsupported},
        // Kind 2 (product 0x1001 without class 3).
        {"pid=0x1001,class=none,rel=0x0202", Line(" 2.02"), kUnsupported},
        {"pid=0x1001,class=none,rel=0x0203", Line(" 2.03"), kReady},
        {"pid=0x1001,class=2,rel=0x0204", Line(" 2.04"), kReady},
        {"pid=0x1001,class=none,rel=0x0205", Line(" 2.05"), kCurrent},
        {"pid=0x1001,class=none,rel=0x0206", Line(" 2.06"), kUnsupported},
        // Kind 18 (the other products).
        {"pid=0x1002,class=none,rel=0x0202", Line(" 2.02"), kUnsupported},
        {"pid=0x1002,class=none,rel=0x0203", Line(" 2.03"), kReady},
        {"pid=0x1023,class=none,rel=0x0204", Line(" 2.04"), kReady},
        {"pid=0x1023,class=none,rel=0x0205", Line(" 2.05"), kCurrent},
        {"pid=0x1002,class=none,rel=0x0206", Line(" 2.06"), kUnsupported},
        // Class 3 wins over product 0x1001; kind 2's window no longer applies.
        {"pid=0x1001,class=3,rel=0x0140", Line(" 1.40"), kReady},
        {"pid=0x1001,class=3,rel=0x0204", Line(" 2.04"), kUnsupported},
        // An identify the device never saw (refused Set) or whose answer was
        // lost (failed Get) is no class code: the product decides.
        {"pid=0x1001,class=3,rel=0x0140,setfail=identify", Line(" 1.40"), kUnsupported},
        {"pid=0x1001,class=3,rel=0x0203,getfail=identify", Line(" 2.03"), kReady},
        // Two hex digits of major version need no padding.
        {"rel=0x1A03", Line("1A.03"), kUnsupported},
        {"rel=0x0000", Line(" 0.00"), kUnsupported},
        // The search's own cases.
        {"pid=0x1003;pid=0x1001,class=none,rel=0x0203", Line(" 2.03"), kReady},
        {"vid=" + OtherVendor() + ";rel=0x0144", Line(" 1.44"), kCurrent},
        {"dev=1,usage=1,rel=0x0144;dev=1;dev=1,usage=2", Line(" 1.44"), kCurrent},
        {"usage=5,rel=0x0144;rel=0x0137", Line(" 1.44"), kCurrent},
        {"open=fail,rel=0x0144;rel=0x0137", Line(" 1.37"), kReady},
        // Nothing usable.
        {"at=100000", "", ""},
        {"pid=0x1003", "", ""},
        {"usage=1;usage=2", "", ""},
        {"open=fail", "", ""},
    };
    for (const StatusCase& c : cases) {
        // Many scenarios share the same expected lines, so a failure has to name the one it came
        // from.
        SCOPED_TRACE(c.scenario);
        const ToolRun run = RunTool({"status", "--simulate", c.scenario});
        if (c.deviceLine.empty()) {
            EXPECT_EQ(run.code, kExitNotFound);
            // The whole output is compared, final newline included. "Waiting..." belongs to it
            // even though no --wait is given here.
            EXPECT_EQ(run.out, "Device Not Found\nWaiting...\n");
        } else {
            EXPECT_EQ(run.code, kExitOk) << run.err;
            // An exact match, so a third line or a missing newline fails as well.
            EXPECT_EQ(run.out, c.deviceLine + "\n" + c.stateLine + "\n");
        }
    }
}

TEST(StatusCommand, WaitsForALateDevice) {
    // The "at" field counts milliseconds and --wait counts seconds: the device appears after a
    // quarter of a second, well within the two allowed. The output must hold just the two result
    // lines, so nothing about a missing device may be printed while the tool is still waiting.
    ToolRun run = RunTool({"status", "--simulate", "at=250,rel=0x0144", "--wait", "2"});
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{Line(" 1.44"), kCurrent}));
    // Here the device would appear after five seconds, long past the limit. The value also shows
    // that --wait takes fractions of a second.
    run = RunTool({"status", "--simulate", "at=5000", "--wait", "0.3"});
    EXPECT_EQ(run.code, kExitNotFound);
}

TEST(ListCommand, GivesEveryInterfaceItsVerdict) {
    // Six interfaces, one for each verdict below and in the same order. The empty entry between
    // the two semicolons is an interface with all defaults. It is the first usable one and gets
    // accepted, so the equally usable one after it, with release 0x0140, is only "usable, not
    // chosen".
    const ToolRun run =
        RunTool({"list", "--simulate", "vid=" + OtherVendor() + ";usage=1;open=fail;;rel=0x0140;pid=0x1003"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const auto lines = Lines(run.out);
    // This has to stop the test on a wrong count, because the loop indexes verdicts by line number
    // and the checks after it read lines[4] and lines[1].
    ASSERT_EQ(lines.size(), 6u) << run.out;
    // These are fragments to be found somewhere in the line, not whole lines. The one for the
    // refused interface leaves its parenthesis open because more text may follow the remedy.
    const std::string verdicts[] = {
        "other vendor/product",
        "other usage",
        std::string("cannot open: ") + test::kRefusalName + " (" + test::kRefusalRemedy,
        "accepted",
        "usable, not chosen",
        "other vendor/product",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 is a prefix test. The number after "sim:" is the interface's
        // position in the scenario, counted from 0, and the two spaces after it make sure the
        // number ends there.
        EXPECT_EQ(lines[i].rfind("sim:" + std::to_string(i) + "  ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(verdicts[i]), std::string::npos) << lines[i];
    }
    // Besides the verdict, a line shows the interface's own values, so the release and usage set
    // in the scenario must turn up on the matching lines.
    EXPECT_NE(lines[4].find("release 0x0140"), std::string::npos) << lines[4];
    EXPECT_NE(lines[1].find("usage 0x0001"), std::string::npos) << lines[1];

    // An interface that has not appeared yet is not listed at all, and an empty list is said in
    // words instead of printing nothing.
    EXPECT_EQ(RunTool({"list", "--simulate", "at=100000"}).out, "No HID interfaces present\n");
}

TEST(CommandLine, UsageErrorsAreOneLineAndExit64) {
    // The rows cover a missing or unknown command, values that are no usable number, options that
    // exclude each other or do not belong to the command, and bad scenarios. 1e400 is beyond the
    // range of a double, and 0x10000 is one more than a 16-bit release can hold.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"status", "--wait", "soon"},
        {"status", "--wait", "-1"},
        // A range check alone lets NaN through, where it would mean 0.
        {"status", "--wait", "nan"},
        {"status", "--wait", "inf"},
        {"status", "--wait", "-inf"},
        {"status", "--wait", "1e400"},
        {"update", "--reboot-timeout", "nan"},
        {"update", "--wait", "NAN"},
        {"update", "--quiet", "--json"},
        {"list", "--device", "sim:0"},
        {"status", "--simulate"},
        {"status", "--simulate", "pdi=0x1001"},
        {"update", "--simulate", "rel=0x10000"},
        {"update", "--reboot-timeout", "x"},
        {"list", "--bogus"},
    };
    for (const auto& args : cases) {
        const ToolRun run = RunTool(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(run.code, kExitUsage) << joined;
        // A single line on stderr means the help page is not dumped along with the error, and the
        // empty stdout checked next means a script reading the output never takes an error for a
        // result.
        EXPECT_EQ(Lines(run.err).size(), 1u) << joined << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << joined;
    }
    // One line is not enough if it doesn't say what is wrong: the misspelt key itself has to
    // appear in the message.
    const ToolRun bad = RunTool({"status", "--simulate", "pdi=0x1001"});
    EXPECT_NE(bad.err.find("pdi"), std::string::npos) << bad.err;
    // An unknown command is named, wherever the options around it are.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"frobnicate"}, {"--help", "frobnicate"}, {"frobnicate", "--simulate", "x"}}) {
        // With "--help" in front, the unknown command must still win: the exit code is that of a
        // usage error, not the success of a help page.
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.code, kExitUsage);
        EXPECT_NE(run.err.find("unknown command 'frobnicate'"), std::string::npos) << run.err;
    }
}

// Settings that would mean nothing, or the same thing twice, are refused by
// name rather than passed over.
TEST(CommandLine, SettingsThatWouldBeTakenSilentlyAreUsageErrors) {
    // The second row puts another port between the two equal ones and spells the first as
    // --port=port:1, so the repeat has to be found by comparing values, not neighbours or raw
    // arguments. The --record-plain rows go through several commands because the rule has to hold
    // in each of them.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"station", "--port", "port:1", "--port", "port:1", "--simulate", ""},
         "--port names the location port:1 twice"},
        {{"station", "--port=port:1", "--port", "port:2", "--port", "port:1", "--simulate", ""},
         "--port names the location port:1 twice"},
        {{"update", "--record-plain", "--simulate", ""}, "--record-plain requires --record"},
        {{"update", "--all", "--record-plain", "--simulate", ""}, "--record-plain requires --record"},
        {{"status", "--record-plain", "--simulate", ""}, "--record-plain requires --record"},
        {{"list", "--record-plain", "--simulate", ""}, "--record-plain requires --record"},
        {{"station", "--record-plain", "--simulate", ""}, "--record-plain requires --record"},
        {{"station", "--ledger", "x.jsonl", "--record", "x.jsonl", "--simulate", ""},
         "--record and --ledger name the same file x.jsonl"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.code, kExitUsage) << ::testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        // The message may say more than the expected text, but it has to name the options involved
        // and, where there is one, the value they clash over.
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(CommandLine, HelpDocumentsTheCommands) {
    ToolRun run = RunTool({"--help"});
    EXPECT_EQ(run.code, kExitOk);
    // Help that was asked for is a normal result: it goes to stdout and exits with success, unlike
    // the usage errors above.
    for (const char* word : {"status", "list", "update"}) EXPECT_NE(run.out.find(word), std::string::npos) << word;
    run = RunTool({"update", "--help"});
    EXPECT_EQ(run.code, kExitOk);
    for (const char* word :
         {"--simulate", "--wait", "--reboot-timeout", "--device", "--json", "--quiet", "--verbose"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

// Every help page in words a user reads on an 80-column terminal: the names
// of the values, never the parser's own notation, and what an option needs
// or cannot go with said in words.
TEST(CommandLine, HelpSpeaksPlainly) {
    struct Page {
        std::vector<std::string> args;
        std::vector<std::string> wanted;
    };
    // Several of the wanted texts end in a space on purpose. "--simulate SPEC " is not found if
    // the value's name runs on into a type, as in "SPEC:TEXT", so the space pins down where the
    // name ends.
    const std::vector<Page> pages = {
        {{"--help"}, {"Usage: tolv-update [OPTIONS] COMMAND", "Commands:", "--simulate 'class=3,rel=0x0137'"}},
        {{"status", "--help"}, {"--jobs N ", "(N from 1 to 1000)", "(not with --all)", "(not with --replay)"}},
        {{"list", "--help"}, {"--simulate SPEC ", "--replay FILE "}},
        {{"update", "--help"}, {"--json ", "(not with --quiet)", "(not with --json)", "With --all:"}},
        {{"images", "--help"}, {"--json "}},
        {{"station", "--help"}, {"--port LOCATION ...", "(N from 1 to 1000)"}},
        {{"ledger", "--help"}, {"verify", "csv"}},
        {{"ledger", "verify", "--help"}, {"Arguments: FILE ", "--json"}},
        {{"ledger", "csv", "--help"}, {"FILE"}},
    };
    for (const Page& page : pages) {
        std::string name;
        for (const std::string& a : page.args) name += a + " ";
        const ToolRun run = RunTool(page.args);
        EXPECT_EQ(run.code, kExitOk) << name << run.err;
        // The words as one text, whatever line they were wrapped onto.
        const std::string words = std::regex_replace(run.out, std::regex("\n +"), " ");
        // The search runs on the joined text, since a phrase such as "(not with --replay)" may be
        // split across two lines of the page.
        for (const std::string& text : page.wanted) EXPECT_NE(words.find(text), std::string::npos) << name << text;
        // None of these words contains a space, so wrapping at spaces cannot split them and the
        // raw output can be searched as it is.
        for (const char* jargon : {"Excludes", "Needs:", "UINT", "TEXT", "REQUIRED", "SUBCOMMAND", "Positionals"}) {
            EXPECT_EQ(run.out.find(jargon), std::string::npos) << name << jargon << "\n" << run.out;
        }
        // size() counts bytes, so a character outside ASCII would use up more than one of the 80.
        for (const std::string& line : Lines(run.out)) EXPECT_LE(line.size(), 80u) << name << line;
    }
    // The way to try it that the help suggests offers an update (the update
    // itself, with the device's restart, is tested on its own above).
    const std::string help = std::regex_replace(RunTool({"--help"}).out, std::regex("\n +"), " ");
    // The match holds iterators into help, so that string has to stay alive and unchanged for as
    // long as example is read. Group 1 is the suggested command and group 2 the scenario between
    // its quotes.
    std::smatch example;
    ASSERT_TRUE(std::regex_search(help, example, std::regex("tolv-update (update --simulate '([^']*)')"))) << help;
    // Running status on the suggested scenario is enough to see that an update would be offered,
    // without going through a whole one.
    const ToolRun tried = RunTool({"status", "--simulate", example[2].str()});
    EXPECT_EQ(tried.code, kExitOk) << tried.out << tried.err;
    EXPECT_NE(tried.out.find("FW ready to update"), std::string::npos) << tried.out;
}

TEST(UpdateCommand, UpdatesAndWaitsForTheDeviceToComeBack) {
    const ToolRun run = RunTool({"update", "--simulate", "pid=0x1001,class=none,rel=0x0203"});
    ASSERT_EQ(run.code, kExitOk) << run.out << run.err;
    const auto lines = Lines(run.out);
    // Guards the accesses that follow: with fewer than two lines, lines[1] and lines.size() - 2
    // would be out of range.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Line(" 2.03"));
    EXPECT_EQ(lines[1], kReady);
    // The final state is read from the end because the progress lines in between push it down. The
    // version has gone from 2.03 to 2.05, the current one for this kind.
    EXPECT_EQ(lines[lines.size() - 2], Line(" 2.05"));
    EXPECT_EQ(lines.back(), kCurrent);
    // On a pipe, a line per tenth of the way.
    std::vector<std::string> progress;
    for (const auto& l : lines) {
        if (l.rfind("Progress: ", 0) == 0) progress.push_back(l);
    }
    // Ten lines, from 10% to 100%, so there is none for 0%. The assertion also keeps front() and
    // back() from being called on an empty vector.
    ASSERT_EQ(progress.size(), 10u) << run.out;
    EXPECT_EQ(progress.front(), "Progress: 10%");
    EXPECT_EQ(progress.back(), "Progress: 100%");
    // The device's restart ends its connection; that is expected and
    // nothing to report.
    EXPECT_EQ(run.err, "");
}

TEST(UpdateCommand, RawDiagnosticsOnlyWhenVerbose) {
    const ToolRun run = RunTool({"update", "--verbose", "--simulate", "pid=0x1001,class=none,rel=0x0203"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    // The failed read of the restart, with a separator between the call
    // and the system's words.
    const auto lines = Lines(run.err);
    // Without --verbose the same scenario leaves stderr empty, as the test above checks. The
    // update still succeeds, so this line is a diagnostic and not an error.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Read Error: Input/output error"), lines.end()) << run.err;
    for (const auto& line : lines) EXPECT_NE(line.find(": "), std::string::npos) << line;
}

TEST(UpdateCommand, QuietPrintsOnlyTheFinalLinesAndErrors) {
    ToolRun run = RunTool({"update", "--quiet", "--simulate", "pid=0x1001,class=none,rel=0x0203"});
    EXPECT_EQ(run.code, kExitOk);
    // The device's first state, 2.03 and ready, must not appear here, nor any progress: a script
    // gets only the outcome.
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{Line(" 2.05"), kCurrent}));
    EXPECT_EQ(run.err, "");

    // "fail=3:5" makes the device report error 5 during programming, the number that comes back in
    // the message checked below.
    run = RunTool({"update", "--quiet", "--simulate", "pid=0x1001,class=none,rel=0x0203,fail=3:5"});
    EXPECT_EQ(run.code, kExitFailed);
    // The lines the window is left with after the failure.
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{Line(" 2.03"), "Downloading..."}));
    // Compared as a whole, so --quiet neither hides the error nor lets anything else onto stderr.
    EXPECT_EQ(run.err, "error: Programming failure, Device reports 5 error\n");
}

TEST(UpdateCommand, BarOnATerminalShowsBytesAndTimeLeft) {
    test::TestConsole terminal(true);
    CliEnvironment environment;
    // The environment takes a plain pointer to a local object, so terminal has to outlive the run
    // that uses it.
    environment.console = &terminal;
    const ToolRun run = RunTool({"update", "--simulate", "pid=0x1001,class=none,rel=0x0203"}, environment);
    ASSERT_EQ(run.code, kExitOk) << run.err;
    // A terminal gets the redrawn bar in place of the lines a pipe gets, never both.
    EXPECT_EQ(run.out.find("Progress:"), std::string::npos);
    std::smatch last;
    // The groups are the percentage, the bytes done, the total and the time left, which may still
    // be "--:--" while it is unknown. "#+" wants at least one mark, so a bar that is still empty
    // is not counted.
    const std::regex bar(R"(\[#+ *\] +(\d+)%  (\d+) / (\d+) bytes  (\d+:\d\d|--:--) left)");
    int bars = 0;
    // Each redraw stays in the captured output, so the matches run through the bars in the order
    // they were drawn and last ends up on the final one. Its iterators point into run.out, which
    // lives to the end of the test.
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), bar); it != std::sregex_iterator(); ++it) {
        last = *it;
        ++bars;
    }
    // More than ten shows that the bar moves in finer steps than the lines on a pipe. It also
    // makes sure that last was set before its groups are read.
    ASSERT_GT(bars, 10) << run.out;
    EXPECT_EQ(last[1], "100");
    EXPECT_EQ(last[2], last[3]);
    EXPECT_EQ(last[4], "0:00");
}

TEST(PlainWords, ARestartedDeviceThatRefusesUsIsNamedOnlyIfItNeverOpens) {
    // Right after the restart the node refuses us a few times, as it can
    // before udev has set its permissions: nothing to say.
    test::DeviceWatch watch;
    // Nothing is refused until the first finish is recorded, so the search before the update opens
    // the device normally. The && keeps those early opens from being counted. After that refusals
    // goes 0, 1, 2 and three opens fail, while the fourth finds 3 and is let through. The lambda
    // must be mutable because the counter is its own captured copy.
    watch.refuseOpen = [refusals = 0](const sim::SimulatedPlatform& sim) mutable {
        return sim.Record(0).finishes > 0 && refusals++ < 3;
    };
    CliEnvironment environment;
    environment.decorate = watch.Decoration();
    ToolRun run = RunTool({"update", "--simulate", "pid=0x1001,class=none,rel=0x0203"}, environment);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");

    // It never lets us in: the wait ends, and then the node is named.
    watch.refuseOpen = [](const sim::SimulatedPlatform& sim) { return sim.Record(0).finishes > 0; };
    // The same environment is used again: the new rule reaches the run through watch, whose
    // decoration was set above. The timeout is cut to 1.5 s so the test does not sit out the
    // default wait.
    run = RunTool({"update", "--simulate", "pid=0x1001,class=none,rel=0x0203", "--reboot-timeout", "1.5"}, environment);
    EXPECT_EQ(run.code, kExitFailed);
    const auto lines = Lines(run.err);
    // The device is tried again and again until the timeout, but the refusal is reported once,
    // followed by the error that ends the command.
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0].rfind(
                  std::string("tolv-update: cannot open sim:0: Permission denied \u2014 ") + test::kRefusalRemedy, 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "error: the device did not come back within 1.5 s after the update");
}

TEST(PlainWords, AnInterfaceWeMayNotOpenIsNamedOnceWithWhatToDo) {
    // Used as a prefix below, so the line may go on after the remedy.
    const std::string plain =
        std::string("tolv-update: cannot open sim:0: Permission denied \u2014 ") + test::kRefusalRemedy;
    for (const char* command : {"status", "update"}) {
        SCOPED_TRACE(command);
        // Searched five times over half a second; said once.
        ToolRun run = RunTool({command, "--simulate", "open=fail", "--wait", "0.5"});
        EXPECT_EQ(run.code, kExitNotFound);
        ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind(plain, 0), 0u) << run.err;

        // With --verbose the raw call and the system's words are printed too, and the newline in
        // the search string makes sure nothing is added after them.
        run = RunTool({command, "--verbose", "--simulate", "open=fail"});
        EXPECT_NE(run.err.find("CreateFile: Permission denied\n"), std::string::npos) << run.err;
    }
    // A node that is gone by the time we open it is not worth a word.
    EXPECT_EQ(CannotOpenText("/dev/hidraw3", {ErrorKind::NotFound, "No such file or directory"}), "");
    // Another kind of error gets the system's words alone. The remedy belongs to refused
    // permission and would mislead here, so no dash or advice may follow.
    EXPECT_EQ(CannotOpenText("/dev/hidraw3", {ErrorKind::Other, "Device or resource busy"}),
              "tolv-update: cannot open /dev/hidraw3: Device or resource busy");
}

TEST(UpdateCommand, ExitCodesTellWhatHappened) {
    // The args leave out the command itself, which the loop puts in front. An empty error means
    // that stderr is not checked for that row.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;  // expected on stderr
    } cases[] = {
        {{"--simulate", "rel=0x0144"}, kExitUpToDate, ""},
        {{"--simulate", "rel=0x0136"}, kExitFailed, "error: HW not supported, can not update"},
        {{"--simulate", "pid=0x1003"}, kExitNotFound, ""},
        {{"--simulate", "max=100"},
         kExitFailed,
         "error: File size mismatch, Device reports 100 file length, aborting download"},
        {{"--simulate", "pid=0x1001,class=none,rel=0x0203,fail=3:5"},
         kExitFailed,
         "error: Programming failure, Device reports 5 error"},
        // The device stalls the fifth block: no image with a hole is committed.
        {{"--simulate", "setfail=5"}, kExitFailed, "error: Programming failure, Device reports 32 error"},
        {{"--simulate", "pid=0x1001,class=none,rel=0x0203,block=35,after=0x0204"},
         kExitFailed,
         "error: the update did not take: the device now reports FW version 2.04"},
        {{"--simulate", "pid=0x1001,class=none,rel=0x0203,block=35,reboot=5000", "--reboot-timeout", "0.8"},
         kExitFailed,
         "error: the device did not come back within 0.8 s after the update"},
    };
    for (const Case& c : cases) {
        // Works on a copy because the rows are const here and "update" has to come before the
        // options.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "update");
        const ToolRun run = RunTool(args);
        // Every row starts with "--simulate", so args[1] is its scenario, which names the case
        // when a check fails.
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        if (!c.error.empty()) {
            // The added newline makes the expected text reach the end of its line, so "version
            // 2.04" followed by anything more would not pass. Other lines may come before it.
            EXPECT_NE(run.err.find(c.error + "\n"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace tolv::cli
