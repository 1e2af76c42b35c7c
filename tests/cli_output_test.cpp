// Output nobody can take: a reader that leaves the pipe early, a full disk.
// The download must run to its end whatever happens to stdout, and the exit
// code must not call a result that never arrived a success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/fd_output.h"
#include "cli_tool.h"

extern char** environ;

namespace tolv::cli {
namespace {

using test::DeviceWatch;
using test::Lines;
using test::ToolRun;

const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";
const std::string kCutShort =
    "tolv-update: the output was cut short: its reader closed the pipe; the command ran to its end\n";
std::string CouldNotWrite(int code) {
    return "error: the output could not be written: No space left on device (the command itself ended with exit "
           "code " +
           std::to_string(code) + ")\n";
}

// Reads the first line from a pipe and closes it, as `head -n 1` does.
std::string HeadOneLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    return line;
}

enum class Sink { DiskFull, ReaderLeavesAfterALine, ReaderGoneBeforehand };

class ClosedOutput : public ::testing::Test {
protected:
    // In this test program the command writes into a pipe of its own
    // process; the real program ignores SIGPIPE for itself (tested below).
    void SetUp() override { previous_ = ::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { ::signal(SIGPIPE, previous_); }

    // Runs the command with stdout on the sink, as main() wires it.
    ToolRun Run(std::vector<std::string> args, Sink sink, DeviceWatch& watch, std::string& seen) {
        int fds[2] = {-1, -1};
        if (sink == Sink::DiskFull) {
            fds[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << std::strerror(errno);
            return {-1, "", ""};
        }
        EXPECT_GE(fds[1], 0) << std::strerror(errno);
        std::thread reader;
        if (sink == Sink::ReaderLeavesAfterALine) reader = std::thread([&] { seen = HeadOneLine(fds[0]); });
        if (sink == Sink::ReaderGoneBeforehand) ::close(fds[0]);

        FdOutput output(fds[1]);
        CliEnvironment environment;
        environment.decorate = watch.Decoration();
        environment.outputError = [&output] { return output.WriteError(); };
        args.insert(args.begin(), "tolv-update");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream err;
        const int code = RunCli(static_cast<int>(argv.size()), argv.data(), output.Stream(), err, environment);
        if (reader.joinable()) reader.join();
        ::close(fds[1]);
        return {code, "", err.str()};
    }

private:
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(ClosedOutput, TheCommandRunsToItsEndAndTheExitCodeSaysWhetherTheResultArrived) {
    struct Case {
        std::vector<std::string> args;
        Sink sink;
        int code;
        std::string err;
        int finishes;  // -1: the command sends nothing to the device
    } const cases[] = {
        // The reader took what it wanted: the update goes on to its end and
        // its exit code stands.
        {{"update", "--simulate", kKind2}, Sink::ReaderLeavesAfterALine, kExitOk, kCutShort, 1},
        {{"update", "--json", "--simulate", kKind2}, Sink::ReaderLeavesAfterALine, kExitOk, kCutShort, 1},
        {{"status", "--simulate", kKind2}, Sink::ReaderGoneBeforehand, kExitOk, kCutShort, -1},
        // Nothing could be kept: no result, no success.
        {{"update", "--simulate", kKind2}, Sink::DiskFull, kExitFailed, CouldNotWrite(kExitOk), 1},
        {{"update", "--quiet", "--simulate", kKind2}, Sink::DiskFull, kExitFailed, CouldNotWrite(kExitOk), 1},
        {{"update", "--simulate", "rel=0x0144"}, Sink::DiskFull, kExitFailed, CouldNotWrite(kExitUpToDate), -1},
        {{"status", "--json", "--simulate", kKind2}, Sink::DiskFull, kExitFailed, CouldNotWrite(kExitOk), -1},
        {{"list", "--simulate", kKind2}, Sink::DiskFull, kExitFailed, CouldNotWrite(kExitOk), -1},
        // A failure stays the failure it was.
        {{"update", "--quiet", "--simulate", kKind2 + ",fail=3:5"},
         Sink::DiskFull,
         kExitFailed,
         "error: Programming failure, Device reports 5 error\n" + CouldNotWrite(kExitFailed),
         0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined + "sink " + std::to_string(static_cast<int>(c.sink)));
        DeviceWatch watch;
        std::string seen;
        const ToolRun run = Run(c.args, c.sink, watch, seen);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
        if (c.sink == Sink::ReaderLeavesAfterALine) {
            EXPECT_NE(seen, "");
        }
        ASSERT_EQ(watch.records.size(), 1u);
        if (c.finishes >= 0) {
            EXPECT_EQ(watch.records[0].finishes, c.finishes);
        }
        if (c.finishes == 1) {
            EXPECT_EQ(watch.records[0].currentRelease, 0x0205);
        }
    }
}

// The program itself, started as a shell starts a command in the
// foreground: every signal at its default, none blocked, whatever this test
// program does with them; its stdout and stderr are pipes whose reading
// ends come back. Returns 0 or the error of posix_spawn.
struct Spawned {
    pid_t pid = 0;
    int out = -1;
    int err = -1;
};
int SpawnTool(const std::vector<std::string>& args, Spawned& child) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<const char*> argv = {TOLV_CLI_PATH};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&child.pid, TOLV_CLI_PATH, &actions, &attributes, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return spawned;
}

// The program itself, its stdout a real pipe whose reader leaves after the
// first line: without SIGPIPE ignored it would die there with the device
// half written.
TEST(ClosedPipe, UpdatePipedIntoHeadRunsToTheEnd) {
    Spawned tool;
    const int spawned = SpawnTool({"update", "--simulate", "rel=0x0137"}, tool);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    const pid_t child = tool.pid;

    EXPECT_EQ(HeadOneLine(tool.out), "Device Connected - FW Version:  1.37");
    std::string errText;
    std::array<char, 512> chunk;
    for (ssize_t n; (n = ::read(tool.err, chunk.data(), chunk.size())) > 0;) errText.append(chunk.data(), n);
    ::close(tool.err);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Exit 0 only follows "FW up to date" from the restarted device.
    EXPECT_EQ(WEXITSTATUS(status), kExitOk) << errText;
    EXPECT_EQ(errText, kCutShort);
}

// The program itself receiving real signals while it downloads: the handler
// the system calls, not a test console's counter. A first Ctrl-C, a hang-up
// and a request to end let the downloads finish and be followed to their
// results; two presses of Ctrl-C stop. Each is sent when stdout shows a
// given line, and the last line a script reads is checked.
TEST(RealSignals, TheProgramWeighsEachAsItsREADMESays) {
    const std::string two = kKind2 + ";" + kKind2;
    struct Sent {
        const char* when;  // a part of a line on stdout
        int signal;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Sent> signals;
        int code;
        const char* said;  // a part of stderr
        const char* last;  // a part of the last line on stdout
    } const cases[] = {
        {"one Ctrl-C",
         {"update", "--simulate", kKind2},
         {{"Progress: 30%", SIGINT}},
         kExitOk,
         "Press Ctrl-C again to stop anyway",
         "FW up to date"},
        {"two Ctrl-C",
         {"update", "--simulate", kKind2},
         {{"Progress: 30%", SIGINT}, {"Progress: 50%", SIGINT}},
         kExitInterrupted,
         "the device holds a partial image",
         "Progress: "},
        {"SIGTERM",
         {"update", "--json", "--simulate", kKind2},
         {{"\"percent\":30", SIGTERM}},
         kExitOk,
         "asked to end",
         "{\"device_line\":\"Device Connected - FW Version:  2.05\",\"event\":\"result\",\"exit_code\":0"},
        {"SIGTERM twice",
         {"update", "--json", "--simulate", kKind2},
         {{"\"percent\":30", SIGTERM}, {"\"percent\":50", SIGTERM}},
         kExitOk,
         "asked to end",
         "\"exit_code\":0"},
        {"--all, SIGTERM",
         {"update", "--all", "--json", "--simulate", two},
         {{"\"percent\":30", SIGTERM}},
         kExitOk,
         "asked to end",
         "\"event\":\"summary\",\"exit_code\":0,\"failed\":0,\"interrupted\":0"},
        {"--all, hang-up",
         {"update", "--all", "--json", "--simulate", two},
         {{"\"percent\":30", SIGHUP}},
         kExitOk,
         "the terminal hung up",
         "\"event\":\"summary\",\"exit_code\":0,\"failed\":0,\"interrupted\":0"},
        {"--all, one Ctrl-C",
         {"update", "--all", "--json", "--simulate", two},
         {{"\"percent\":30", SIGINT}},
         kExitOk,
         "Press Ctrl-C again",
         "\"event\":\"summary\",\"exit_code\":0,\"failed\":0,\"interrupted\":0"},
        {"--all, two Ctrl-C",
         {"update", "--all", "--json", "--simulate", two},
         {{"\"percent\":30", SIGINT}, {"\"percent\":50", SIGINT}},
         kExitInterrupted,
         "tolv-update: interrupted",
         "\"event\":\"summary\",\"exit_code\":130"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spawned tool;
        const int spawned = SpawnTool(c.args, tool);
        ASSERT_EQ(spawned, 0) << std::strerror(spawned);
        const pid_t child = tool.pid;

        // stderr is read on a thread of its own, so that the child never
        // waits on a full pipe while we wait for its stdout.
        std::string errText;
        std::thread errReader([&] {
            std::array<char, 512> chunk;
            for (ssize_t n; (n = ::read(tool.err, chunk.data(), chunk.size())) > 0;) errText.append(chunk.data(), n);
        });
        std::string outText;
        std::size_t sent = 0;
        std::size_t lineStart = 0;
        std::array<char, 512> chunk;
        for (ssize_t n; (n = ::read(tool.out, chunk.data(), chunk.size())) > 0;) {
            outText.append(chunk.data(), n);
            for (std::size_t end; (end = outText.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
                const std::string line = outText.substr(lineStart, end - lineStart);
                if (sent < c.signals.size() && line.find(c.signals[sent].when) != std::string::npos) {
                    ::kill(child, c.signals[sent++].signal);
                }
            }
        }
        ::close(tool.out);
        errReader.join();
        ::close(tool.err);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(sent, c.signals.size()) << outText;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << errText;
        EXPECT_NE(errText.find(c.said), std::string::npos) << errText;
        const auto lines = Lines(outText);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.last), std::string::npos) << lines.back();
    }
}

}  // namespace
}  // namespace tolv::cli
