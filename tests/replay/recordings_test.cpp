// The committed recordings (tests/recordings: made on the simulated devices by
// make_recordings.sh, and on the real kernel and under Wine by the kernel
// test, tools/kernel-rig): each replays through tolv-update to the output and
// exit code of the run that made it, and a program that changes one exchange
// of the protocol is caught at that exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "cli_tool.h"
#include "device/feature_report.h"
#include "device/platform_decorator.h"
#include "device/recording/recording_format.h"

namespace tolv::cli::test {
namespace {

// Runs the command-line tool against recorded sessions in three ways. Unchanged, a replay must
// give the saved output and exit code. With a ChangedProtocol placed between the program and the
// replayed devices, it must fail, and the line it names is looked up in the parsed recording to
// prove that it is the bent exchange. With unusable options it must be refused before printing
// anything to its output. The list in recordings.txt drives the first way and supplies the
// commands for the second, so a recording named in Variants() must also be listed there.
const std::string kDir = TOLV_RECORDINGS_DIR;

// Splits at any run of white space, so a single argument in the list cannot contain a space. Empty
// text gives no words.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

struct Fixture {
    std::string name;
    std::vector<std::string> command;  // with its options, without --simulate
    std::string file() const { return kDir + "/" + name + ".jsonl"; }
    std::vector<std::string> ReplayArgs(bool fast = true) const {
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--replay", file()});
        if (fast) args.push_back("--replay-fast");
        return args;
    }
};

std::vector<Fixture> Fixtures() {
    std::vector<Fixture> fixtures;
    std::istringstream list(ReadFile(kDir + "/recordings.txt"));
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, '|');) fields.push_back(f);
        fields.resize(4);
        Fixture fixture{fields[0], Words(fields[1])};
        for (const std::string& w : Words(fields[3])) fixture.command.push_back(w);
        fixtures.push_back(fixture);
    }
    return fixtures;
}

// With --all the devices print from threads of their own: each device's
// lines keep their order, the devices' lines interleave as they come.
std::map<std::string, std::vector<std::string>> ByDevice(const std::string& out) {
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string& line : Lines(out)) {
        // The key is what stands before the first ": ", and the whole line is kept under it. Lines
        // without one share the empty key. Order is thus compared only among lines with the same
        // key.
        const auto colon = line.find(": ");
        lines[colon == std::string::npos ? std::string() : line.substr(0, colon)].push_back(line);
    }
    return lines;
}

class Recorded : public testing::TestWithParam<Fixture> {};

// Fast too, a few times in a row: where the program's threads fall against
// each other must not change a replay's verdict.
#ifdef _WIN32
constexpr int kFastRounds = 2;  // every Wine process start costs a good part of a second
#else
constexpr int kFastRounds = 3;
#endif

TEST_P(Recorded, ReplaysToTheSameOutputAndExitCode) {
    const Fixture& f = GetParam();
    const std::string expectedOut = ReadFile(kDir + "/" + f.name + ".stdout");
    const int expectedCode = std::stoi(ReadFile(kDir + "/" + f.name + ".exit"));
    for (int round = 1; round <= kFastRounds; ++round) {
        const ToolRun run = RunTool(f.ReplayArgs());
        EXPECT_EQ(run.code, expectedCode) << "round " << round << ": " << run.err;
        EXPECT_EQ(run.err.find("differs from the recording"), std::string::npos)
            << "round " << round << ": " << run.err;
        EXPECT_EQ(ByDevice(run.out), ByDevice(expectedOut)) << "round " << round << ": " << run.out;
    }
}

std::string TestName(const testing::TestParamInfo<Fixture>& info) {
    std::string name = info.param.name;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, Recorded, testing::ValuesIn(Fixtures()), TestName);

// The recordings made on the system these tests run on: the Linux ones in
// the Linux build, the Windows ones (under Wine) in the Windows build.
std::vector<Fixture> MadeOnThisSystem() {
#ifdef _WIN32
    const std::string system = "windows";
#else
    const std::string system = "linux";
#endif
    std::vector<Fixture> fixtures;
    for (const Fixture& f : Fixtures()) {
        const recording::ParseResult parsed = recording::ParseRecording(ReadFile(f.file()));
        if (parsed.recording && parsed.recording->header.system == system) fixtures.push_back(f);
    }
    return fixtures;
}

// As the README tells a person to replay a recording: at its pace. Where the
// program's searches fall against the recorded ones is a matter of timing
// (the program's 100 ms against how long the recorded system took to list its
// devices), so each is replayed several times in a row.
class RecordedAtItsPace : public testing::TestWithParam<Fixture> {};

TEST_P(RecordedAtItsPace, ReplaysToTheSameOutputAndExitCodeEveryTime) {
    const Fixture& f = GetParam();
    const std::string expectedOut = ReadFile(kDir + "/" + f.name + ".stdout");
    const int expectedCode = std::stoi(ReadFile(kDir + "/" + f.name + ".exit"));
    for (int round = 1; round <= 3; ++round) {
        const ToolRun run = RunTool(f.ReplayArgs(false));
        EXPECT_EQ(run.code, expectedCode) << "round " << round << ": " << run.err;
        EXPECT_EQ(run.err.find("differs from the recording"), std::string::npos)
            << "round " << round << ": " << run.err;
        EXPECT_EQ(ByDevice(run.out), ByDevice(expectedOut)) << "round " << round << ": " << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedAtItsPace, testing::ValuesIn(MadeOnThisSystem()), TestName);

TEST(Recordings, AKind3UpdateIsWellUnderAMegabyte) {
    EXPECT_LT(std::filesystem::file_size(kDir + "/kind3-update.jsonl"), 512u * 1024u);
}

// One exchange of the protocol done otherwise, between the program and the
// replayed devices, as a changed build would do it.
enum class Change { CommitByte, BlockOrder, FinishSkipped };

// Passes calls on to the inner platform except for the one exchange it bends. Its state is kept
// per handle, as several devices can be updated at once from their own threads, and the mutex
// guards that state only: it is released before each call to the inner platform.
class ChangedProtocol final : public PlatformDecorator {
public:
    ChangedProtocol(HidPlatform& inner, Change change) : PlatformDecorator(inner), change_(change) {}

    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        // A copy, because the caller's bytes are const, a commit has a bit flipped, and a held
        // block must outlive this call.
        std::vector<std::uint8_t> report(d, d + n);
        std::unique_lock lock(mutex_);
        // The program is told the finish command went out though nothing was sent. The length is
        // tested first, so that the command byte is read only from a full report.
        if (n == kFeatureReportLength && d[1] == CMD_FINISH && change_ == Change::FinishSkipped) return true;
        if (n == kFeatureReportLength && d[1] == CMD_WRITE_BLOCK) {
            // A handle not seen before starts at 0, so the first block makes this 1. Held blocks
            // are counted too.
            const int sent = ++writeBlocks_[h];
            // Low byte first: 0x20 then 0x01 gives 0x0120, or 288.
            const unsigned offset = d[3] | (d[4] << 8);
            // The first block also may lie at offset 0, so only a later write there is taken for
            // the commit. Flipping the lowest bit always changes the byte, whatever it held.
            if (change_ == Change::CommitByte && offset == 0 && sent > 1) report[2] ^= 0x01;
            if (change_ == Change::BlockOrder && sent == 2) {
                // The second block waits; its reply is made up here.
                held_[h] = report;
                fakeReply_[h] = true;
                return true;
            }
            // The third block goes first and the held second one after it, so the device side sees
            // 1, 3, 2.
            if (change_ == Change::BlockOrder && sent == 3 && held_.count(h) != 0) {
                const std::vector<std::uint8_t> second = held_[h];
                held_.erase(h);
                lock.unlock();
                const bool ok = inner_.SetFeature(h, report.data(), report.size());
                // The call stands left of the && so that the second block is sent even if the
                // third failed; the caller gets true only if both went through.
                return inner_.SetFeature(h, second.data(), second.size()) && ok;
            }
        }
        lock.unlock();
        return inner_.SetFeature(h, report.data(), report.size());
    }

    // Answers the Get that follows a held block, once, and passes others on. Without the made-up
    // reply, the Get would reach the replay before the blocks were swapped, and the run would
    // differ at the wrong exchange.
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
        {
            std::lock_guard lock(mutex_);
            if (fakeReply_[h]) {
                fakeReply_[h] = false;
                std::memset(d, 0, n);
                d[1] = CMD_WRITE_BLOCK;  // echoed, status 0: accepted
                return true;
            }
        }
        return inner_.GetFeature(h, d, n);
    }

private:
    const Change change_;
    std::mutex mutex_;
    std::map<HidHandle, int> writeBlocks_;
    // Holds at most one report for each handle, from its second block until its third.
    std::map<HidHandle, std::vector<std::uint8_t>> held_;
    std::map<HidHandle, bool> fakeReply_;
};

// The recording must be a name from recordings.txt; the name is the test's own and must be unique.
struct Variant {
    std::string recording;
    Change change;
    std::string name;
};

// GoogleTest finds this by its signature and prints the name in messages instead of the raw bytes
// of the struct.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// Whether a recorded set is the exchange the change bends: the line the
// replay names must be one.
bool IsTheExchange(const recording::Entry& e, Change change, std::map<std::int64_t, int>& blocksBefore) {
    // Must come first: only a set is sure to have the bytes indexed below, since the reader
    // refuses one that is not 40 bytes long.
    if (e.call != recording::Call::Set) return false;
    const unsigned offset = e.data[3] | (e.data[4] << 8);
    switch (change) {
        case Change::FinishSkipped: return e.data[1] == CMD_FINISH;
        // blocksBefore leaves out the entry itself, so "> 0" here matches "sent > 1" in
        // ChangedProtocol, and "== 1" below means the second block, which the recording expects
        // when the third arrives.
        case Change::CommitByte: return e.data[1] == CMD_WRITE_BLOCK && offset == 0 && blocksBefore[e.handle] > 0;
        case Change::BlockOrder: return e.data[1] == CMD_WRITE_BLOCK && blocksBefore[e.handle] == 1;
    }
    return false;
}

// The changes each scenario's runs reach (a run that never commits cannot
// have its commit bent), for the recording made on the simulated device and
// the ones made on the real kernel and under Wine alike.
std::vector<Variant> Variants() {
    struct Family {
        std::vector<std::string> recordings;
        std::vector<Change> changes;
    };
    const std::vector<Change> all = {Change::CommitByte, Change::BlockOrder, Change::FinishSkipped};
    const std::vector<Family> families = {
        {{"kind3-update", "kernel-kind3-update", "wine-kind3-update"}, all},
        {{"kind2-update", "kernel-kind2-update"}, all},
        {{"block-failure", "kernel-block-failure"}, {Change::BlockOrder}},
        {{"unplug-mid-download", "kernel-unplug-mid-download"}, {Change::BlockOrder}},
        {{"short-commit-reply", "kernel-short-commit-reply"}, {Change::CommitByte, Change::BlockOrder}},
        {{"three-devices-all", "kernel-three-devices-all"}, all},
    };
    // Indexed by the value of Change, so the order must follow the enum's.
    const char* names[] = {"CommitByte", "BlockOrder", "FinishSkipped"};
    std::vector<Variant> variants;
    for (const Family& family : families) {
        for (const std::string& recording : family.recordings) {
            for (Change change : family.changes) {
                std::string name = recording + "_" + names[static_cast<int>(change)];
                for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                variants.push_back({recording, change, name});
            }
        }
    }
    return variants;
}

class ChangedBuild : public testing::TestWithParam<Variant> {};

TEST_P(ChangedBuild, FailsTheReplayAtTheChangedExchange) {
    const Variant& v = GetParam();
    Fixture fixture;
    for (const Fixture& f : Fixtures()) {
        if (f.name == v.recording) fixture = f;
    }
    ASSERT_FALSE(fixture.name.empty());
    CliEnvironment environment;
    environment.decorate = [&v](HidPlatform& inner) { return std::make_unique<ChangedProtocol>(inner, v.change); };
    const ToolRun run = RunTool(fixture.ReplayArgs(), environment);
    EXPECT_EQ(run.code, kExitFailed);

    std::smatch m;
    const std::regex said("the run differs from the recording .* at line ([0-9]+): expected (.*), got (.*)");
    ASSERT_TRUE(std::regex_search(run.err, m, said)) << run.err;
    const std::size_t line = std::stoul(m[1].str());
    const recording::ParseResult parsed = recording::ParseRecording(ReadFile(fixture.file()));
    ASSERT_TRUE(parsed.recording);
    std::map<std::int64_t, int> blocksBefore;
    bool found = false;
    for (const recording::Entry& e : parsed.recording->entries) {
        if (e.line == line) {
            EXPECT_TRUE(IsTheExchange(e, v.change, blocksBefore)) << "line " << line << ": " << Describe(e);
            EXPECT_EQ(m[2].str(), Describe(e));  // named as recorded
            found = true;
            break;
        }
        if (e.call == recording::Call::Set && e.data[1] == CMD_WRITE_BLOCK) ++blocksBefore[e.handle];
    }
    EXPECT_TRUE(found) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Recordings, ChangedBuild, testing::ValuesIn(Variants()),
                         [](const testing::TestParamInfo<Variant>& info) { return info.param.name; });

struct BadStart {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

class ReplayUsage : public testing::TestWithParam<BadStart> {};

TEST_P(ReplayUsage, IsRefusedWithExit64) {
    const ToolRun run = RunTool(GetParam().args);
    EXPECT_EQ(run.code, kExitUsage);
    EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// NotARecording relies on the first line of recordings.txt not being JSON, and two cases rely on
// nothing called "none" or "none.jsonl" being in the recordings directory. ReplayAndSimulate names
// a recording that exists, so that only the clash of options can be the cause.
INSTANTIATE_TEST_SUITE_P(
    Recordings, ReplayUsage,
    testing::Values(
        BadStart{"NoSuchRecording", {"status", "--replay", kDir + "/none.jsonl"}, "cannot read the recording"},
        BadStart{"NotARecording", {"update", "--replay", kDir + "/recordings.txt"}, "recordings.txt: line 1: not JSON"},
        BadStart{"RecordingUnwritable", {"list", "--simulate", "", "--record", kDir + "/none/x.jsonl"}, "cannot write"},
        BadStart{"ReplayAndSimulate",
                 {"status", "--simulate", "", "--replay", kDir + "/kind3-update.jsonl"},
                 "--simulate excludes --replay"},
        BadStart{"FastWithoutReplay", {"status", "--replay-fast"}, "--replay-fast requires --replay"}),
    [](const testing::TestParamInfo<BadStart>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolv::cli::test
