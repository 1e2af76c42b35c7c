// How a replay through tolv-update ends when it is not the recorded run: a
// person stops it while the recorded device takes its time (it ends as a
// live run at that point would), or the program makes another call than the
// recorded one (it ends as a difference, naming the exchange, and nothing
// says it was interrupted).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_tool.h"
#include "device/feature_report.h"
#include "device/platform_decorator.h"
#include "device/recording/recording_format.h"
#include "support/temp_name.h"

namespace tolv::cli::test {
namespace {

const std::string kDir = TOLV_RECORDINGS_DIR;

// A copy of a recording, changed, where the test can hand it to the program.
class RecordingCopy {
public:
    explicit RecordingCopy(const std::string& text) {
        path_ = tolv::test::UniqueTempPath("replay-end", ".jsonl").string();
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~RecordingCopy() { std::filesystem::remove(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> FileLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The kind-3 update made on the simulated device.
const std::string kUpdate = ReadFile(kDir + "/kind3-update.jsonl");

recording::Recording Parsed(const std::string& text) {
    recording::ParseResult parsed = recording::ParseRecording(text);
    EXPECT_TRUE(parsed.recording) << parsed.error;
    return parsed.recording ? *parsed.recording : recording::Recording{};
}

bool IsBlock(const recording::Entry& e) {
    return e.call == recording::Call::Set && e.data.size() > 1 && e.data[1] == CMD_WRITE_BLOCK;
}
bool IsFinish(const recording::Entry& e) {
    return e.call == recording::Call::Set && e.data.size() > 1 && e.data[1] == CMD_FINISH;
}

// --- stopped by the person while the device takes its time ------------------

// Where the recorded device took an hour (every call from there on an hour
// later): its reply to the identify request, its reply to the tenth block,
// and the first search after it left for its restart (the one that saw it
// gone).
enum class Pause { BeforeTheDownload, InTheDownload, InTheRestart };

// The index of the recorded call the pause comes before.
std::size_t PausedEntry(const recording::Recording& r, Pause pause) {
    const auto& e = r.entries;
    int blocks = 0;
    bool finished = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
        switch (pause) {
            case Pause::BeforeTheDownload:
                if (e[i].call == recording::Call::Get) return i;
                break;
            case Pause::InTheDownload:
                if (IsBlock(e[i])) ++blocks;
                if (blocks == 10 && e[i].call == recording::Call::Get) return i;
                break;
            case Pause::InTheRestart:
                if (IsFinish(e[i])) finished = true;
                if (finished && e[i].call == recording::Call::List) return i;
                break;
        }
    }
    ADD_FAILURE() << "no such moment in the recording";
    return 0;
}

std::string WithAnHourBefore(const std::string& text, std::size_t fileLine) {
    std::vector<std::string> lines = FileLines(text);
    const std::regex time("\"t\":([0-9]+)");
    for (std::size_t i = fileLine - 1; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, time)) continue;
        const std::string later = "\"t\":" + std::to_string(std::stoull(m[1].str()) + 3'600'000);
        lines[i] = m.prefix().str() + later + m.suffix().str();
    }
    return Joined(lines);
}

// Sends the person's keys as the program makes its calls: the first as it
// makes the call the device takes an hour to answer, each next one as it
// makes the call after the one before. The calls are counted on the
// program's side of the replay (searches and the monitor's reads left out:
// how many there are is a matter of time).
class KeysAtCalls final : public PlatformDecorator {
public:
    KeysAtCalls(HidPlatform& inner, TestConsole& console, std::vector<Key> keys, std::size_t callsBefore,
                bool pausedIsASearch)
        : PlatformDecorator(inner),
          console_(console),
          keys_(std::move(keys)),
          callsBefore_(callsBefore),
          pausedIsASearch_(pausedIsASearch) {}

    std::vector<HidInterfaceInfo> ListInterfaces() override {
        if (pausedIsASearch_) At(0);
        return inner_.ListInterfaces();
    }
    HidHandle Open(const std::string& path) override {
        Call();
        return inner_.Open(path);
    }
    bool GetAttributes(HidHandle h, HidAttributes& a) override {
        Call();
        return inner_.GetAttributes(h, a);
    }
    bool GetCaps(HidHandle h, HidCaps& c) override {
        Call();
        return inner_.GetCaps(h, c);
    }
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        Call();
        return inner_.SetFeature(h, d, n);
    }
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
        Call();
        return inner_.GetFeature(h, d, n);
    }
    void Close(HidHandle h) override {
        Call();
        inner_.Close(h);
    }

private:
    // A call other than a search or a read begins.
    void Call() {
        std::lock_guard lock(mutex_);
        const std::size_t ordinal = calls_++;
        if (ordinal < callsBefore_) return;
        const std::size_t after = ordinal - callsBefore_;
        if (!pausedIsASearch_) {
            SendLocked(after);
        } else {
            SendLocked(after + 1);
        }
    }
    // A search begins: the paused one is the first after `callsBefore_` calls.
    void At(std::size_t key) {
        std::lock_guard lock(mutex_);
        if (calls_ == callsBefore_) SendLocked(key);
    }
    void SendLocked(std::size_t key) {
        if (key < keys_.size() && sent_ == key) {
            Send(console_, keys_[key]);
            ++sent_;
        }
    }

    TestConsole& console_;
    const std::vector<Key> keys_;
    const std::size_t callsBefore_;
    const bool pausedIsASearch_;
    std::mutex mutex_;
    std::size_t calls_ = 0;
    std::size_t sent_ = 0;
};

struct StopCase {
    const char* name;
    Pause pause;
    std::vector<Key> keys;
    int code;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedInAPause : public testing::TestWithParam<StopCase> {};

// The same keys at the same calls, on the simulated device the recording was
// made on and on the replay of it with the pause: the same words, the same
// exit code. A replay that waited for the hour would outlast the test's time
// limit.
TEST_P(StoppedInAPause, EndsAsALiveRunThereWould) {
    const StopCase& c = GetParam();
    const recording::Recording parsed = Parsed(kUpdate);
    const std::size_t paused = PausedEntry(parsed, c.pause);
    std::size_t callsBefore = 0;
    for (std::size_t i = 0; i < paused; ++i) {
        const recording::Call call = parsed.entries[i].call;
        if (call != recording::Call::List && call != recording::Call::Read && call != recording::Call::Removed &&
            call != recording::Call::Arrived) {
            ++callsBefore;
        }
    }
    const bool search = parsed.entries[paused].call == recording::Call::List;
    auto run = [&](std::vector<std::string> args) {
        TestConsole console;
        CliEnvironment environment;
        environment.console = &console;
        environment.decorate = [&](HidPlatform& inner) {
            return std::make_unique<KeysAtCalls>(inner, console, c.keys, callsBefore, search);
        };
        return RunTool(args, environment);
    };
    const ToolRun live = run({"update", "--simulate", ""});
    const RecordingCopy copy(WithAnHourBefore(kUpdate, parsed.entries[paused].line));
    const ToolRun replayed = run({"update", "--replay", copy.Path()});

    EXPECT_EQ(live.code, c.code) << live.err;
    EXPECT_EQ(replayed.code, c.code) << replayed.err;
    EXPECT_EQ(Lines(replayed.err), Lines(live.err));
    EXPECT_EQ(replayed.out, live.out);
}

// After a first request during the download it goes on (as recorded from the
// device's answer on: not an hour later), and only a second Ctrl-C stops it.
INSTANTIATE_TEST_SUITE_P(
    Replay, StoppedInAPause,
    testing::Values(StopCase{"CtrlCBeforeTheDownload", Pause::BeforeTheDownload, {Key::CtrlC}, kExitInterrupted},
                    StopCase{"TermBeforeTheDownload", Pause::BeforeTheDownload, {Key::Term}, kExitInterrupted},
                    StopCase{
                        "CtrlCTwiceInTheDownload", Pause::InTheDownload, {Key::CtrlC, Key::CtrlC}, kExitInterrupted},
                    StopCase{"TermInTheDownload", Pause::InTheDownload, {Key::Term}, kExitOk},
                    StopCase{"CtrlCInTheRestart", Pause::InTheRestart, {Key::CtrlC}, kExitInterrupted},
                    StopCase{"TermInTheRestart", Pause::InTheRestart, {Key::Term}, kExitInterrupted}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// --- another call than the recorded one -------------------------------------

// The recording with one byte of a recorded request changed: the program's
// own request differs from it there.
std::string WithAByteChanged(const std::string& text, std::size_t fileLine) {
    std::vector<std::string> lines = FileLines(text);
    std::string& line = lines[fileLine - 1];
    const std::string key = "\"data\":\"";
    const std::size_t at = line.find(key) + key.size() + 40;  // byte 20
    line[at] = line[at] == '0' ? '1' : '0';
    return Joined(lines);
}

enum class Changed { TenthBlock, Identify };

struct DifferenceCase {
    const char* name;
    std::vector<std::string> command;
    Changed changed;
    std::string exchange;  // as the difference names the recorded call, with its handle
    // The command the recording is made with on the simulated device; empty:
    // the kept recording of `update`. A run on every device asks the devices
    // in its own way, so its recording is its own.
    std::vector<std::string> recordedWith = {};
};

// The recording a case replays, made now when it is not a kept one.
std::string RecordingFor(const DifferenceCase& c) {
    if (c.recordedWith.empty()) return kUpdate;
    const RecordingCopy made("");
    std::vector<std::string> args = c.recordedWith;
    args.insert(args.end(), {"--simulate", "", "--record", made.Path(), "--record-plain"});
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    return ReadFile(made.Path());
}

void PrintTo(const DifferenceCase& c, std::ostream* os) { *os << c.name; }

class ReplayDiffers : public testing::TestWithParam<DifferenceCase> {};

TEST_P(ReplayDiffers, EndsAsADifferenceNamingTheExchange) {
    const DifferenceCase& c = GetParam();
    const std::string recorded = RecordingFor(c);
    const recording::Recording parsed = Parsed(recorded);
    std::size_t line = 0;
    int blocks = 0;
    for (const recording::Entry& e : parsed.entries) {
        if (IsBlock(e)) ++blocks;
        const bool identify = e.call == recording::Call::Set && e.data.size() > 1 && e.data[1] == CMD_IDENTIFY;
        if ((c.changed == Changed::TenthBlock && IsBlock(e) && blocks == 10) ||
            (c.changed == Changed::Identify && identify)) {
            line = e.line;
            break;
        }
    }
    ASSERT_NE(line, 0u);
    const RecordingCopy copy(WithAByteChanged(recorded, line));
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"--replay", copy.Path(), "--replay-fast"});
    const ToolRun run = RunTool(args);

    EXPECT_EQ(run.code, kExitFailed) << run.err;
    // Said once, naming the line and the exchange; nothing else on stderr.
    const std::string said = "tolv-update: the run differs from the recording " + copy.Path() + " at line " +
                             std::to_string(line) + ": expected set " + c.exchange;
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err[0].rfind(said, 0), 0u) << run.err;
    // (A summary's count of interrupted devices, none, is no such word.)
    const std::string out = std::regex_replace(run.out, std::regex("\"interrupted\":0"), "");
    for (const char* words : {"interrupt", "partial image", "Programming failure"}) {
        EXPECT_EQ(out.find(words), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(words), std::string::npos) << run.err;
    }
    // An update's last line says how it ended (`status --all --json` prints
    // an array of the devices that answered).
    if (args[0] == "update" && std::find(args.begin(), args.end(), "--json") != args.end()) {
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\"exit_code\":1,"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("at line " + std::to_string(line) + ": expected set " + c.exchange),
                  std::string::npos)
            << lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replay, ReplayDiffers,
    testing::Values(
        DifferenceCase{"Update", {"update"}, Changed::TenthBlock, "h1 write block"},
        DifferenceCase{"UpdateJson", {"update", "--json"}, Changed::TenthBlock, "h1 write block"},
        DifferenceCase{"UpdateQuiet", {"update", "--quiet"}, Changed::TenthBlock, "h1 write block"},
        DifferenceCase{"Status", {"status"}, Changed::Identify, "h1 identify"},
        DifferenceCase{"UpdateAll", {"update", "--all"}, Changed::TenthBlock, "h2 write block", {"update", "--all"}},
        DifferenceCase{
            "UpdateAllJson", {"update", "--all", "--json"}, Changed::TenthBlock, "h2 write block", {"update", "--all"}},
        DifferenceCase{"UpdateAllQuiet",
                       {"update", "--all", "--quiet"},
                       Changed::TenthBlock,
                       "h2 write block",
                       {"update", "--all"}},
        DifferenceCase{"StatusAll", {"status", "--all"}, Changed::Identify, "h2 identify", {"status", "--all"}},
        DifferenceCase{
            "StatusAllJson", {"status", "--all", "--json"}, Changed::Identify, "h2 identify", {"status", "--all"}}),
    [](const testing::TestParamInfo<DifferenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolv::cli::test
