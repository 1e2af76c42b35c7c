// A program damaged after it was built: a copy of tolv-update with one byte of
// its kind-3 image flipped refuses to update a kind-3 device, says why, exits
// 1 and lets the device hear nothing of a download, while the images it still
// holds intact keep working. The program is the one this build made, beside
// this test; it runs as a script would run it, on simulated devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli_tool.h"
#include "update/catalog.h"

namespace tolv::cli {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::ToolRun;

#ifdef _WIN32
constexpr const char* kProgramName = "tolv-update.exe";

unsigned long ProcessId() { return GetCurrentProcessId(); }

fs::path ThisProgram() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Runs the program with stdout and stderr in files; -1 when it cannot start.
int Spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    for (const std::string& a : args) commandLine += L" \"" + fs::path(a).wstring() + L"\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto create = [&](const fs::path& p) {
        return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    };
    HANDLE outFile = create(out), errFile = create(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outFile;
    startup.hStdError = errFile;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info) != 0;
    CloseHandle(outFile);
    CloseHandle(errFile);
    if (!started) return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}
#else
constexpr const char* kProgramName = "tolv-update";

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

fs::path ThisProgram() { return fs::read_symlink("/proc/self/exe"); }

int Spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A Windows console program ends its lines with CR LF.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class DamagedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        pristine_ = ThisProgram().parent_path() / kProgramName;
        ASSERT_TRUE(fs::exists(pristine_)) << pristine_;
        work_ = fs::temp_directory_path() / ("tolv-damaged-" + std::to_string(ProcessId()));
        fs::create_directories(work_);
        damaged_ = work_ / kProgramName;

        std::ifstream in(pristine_, std::ios::binary);
        std::vector<std::uint8_t> program{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // This test carries the same images as the program: they come from
        // the same build.
        const auto image = FindImageResource(152);
        ASSERT_TRUE(image);
        // Every copy of the image's bytes in the file gets the same byte
        // flipped: besides the one the program loads, a build with debug
        // information may hold another in it.
        const std::boyer_moore_horspool_searcher searcher(image->begin(), image->end());
        int copies = 0;
        for (auto at = program.begin();;) {
            at = std::search(at, program.end(), searcher);
            if (at == program.end()) break;
            at[image->size() / 2] ^= 0x10;
            at += static_cast<std::ptrdiff_t>(image->size());
            ++copies;
        }
        ASSERT_GE(copies, 1) << "the kind-3 image is not in " << pristine_;
        std::ofstream out(damaged_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
        out.close();
        ASSERT_TRUE(out);
        fs::permissions(damaged_, fs::perms::owner_all, fs::perm_options::add);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    ToolRun Run(const fs::path& program, const std::vector<std::string>& args) {
        const int code = Spawn(program, args, work_ / "out.txt", work_ / "err.txt");
        return {code, ReadText(work_ / "out.txt"), ReadText(work_ / "err.txt")};
    }

    fs::path pristine_, damaged_, work_;
};

TEST_F(DamagedProgramTest, RefusesTheDamagedImageAndSendsNothing) {
    const std::string damagedLine = "error: Firmware image damaged, can not update";
    struct Case {
        const char* name;
        bool damaged;  // which program runs
        std::vector<std::string> args;
        int code;
        std::vector<std::string> errLines;  // exactly these on stderr
        // The events of --json, in order (empty: not --json).
        std::vector<std::string> events;
    } cases[] = {
        // A device whose get-info Set fails: a download that got as far as
        // asking for the sizes ends with its own message. The pristine
        // program shows that it would.
        {"pristine, get-info refused", false, {"update", "--simulate", "setfail=info"}, kExitFailed,
         {"error: Unable to Get Info"}, {}},
        // The damaged program stops before that: the only message is the
        // damage, so the get-info was never tried.
        {"damaged, get-info refused", true, {"update", "--simulate", "setfail=info"}, kExitFailed, {damagedLine}, {}},
        // With a willing device: no progress (no block), no restart (no
        // finish), the message, and the result.
        {"damaged, kind 3", true, {"update", "--json", "--simulate", "rel=0x0137"}, kExitFailed, {damagedLine},
         {"found", "message", "result"}},
        // The kind-2 image is intact in the same program and goes out.
        {"damaged program, kind 2", true,
         {"update", "--json", "--simulate", "pid=0x1001,class=none,rel=0x0203,block=35,reboot=100"}, kExitOk, {},
         {"found", "progress", "lost", "back", "result"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Run(c.damaged ? damaged_ : pristine_, c.args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(Lines(run.err), c.errLines) << run.err;
        if (c.events.empty()) continue;
        std::vector<std::string> events;
        for (const std::string& line : Lines(run.out)) {
            const std::string event = nlohmann::json::parse(line).value("event", "");
            // Progress comes as many events; one stands for them all.
            if (events.empty() || events.back() != event) events.push_back(event);
        }
        EXPECT_EQ(events, c.events) << run.out;
        if (c.code == kExitFailed) {
            const auto result = nlohmann::json::parse(Lines(run.out).back());
            EXPECT_EQ(result["error"], "Firmware image damaged, can not update");
        }
    }
}

TEST_F(DamagedProgramTest, ImagesNamesTheDamagedImage) {
    const ToolRun run = Run(damaged_, {"images", "--json"});
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_EQ(Lines(run.err), std::vector<std::string>{"error: image 152 is damaged: it is not the image this "
                                                       "program was built with (size or SHA-256 differ)"});
    const auto images = nlohmann::json::parse(run.out)["images"];
    ASSERT_EQ(images.size(), 8u);
    for (const auto& image : images) EXPECT_EQ(image["intact"], image["id"] != 152) << image.dump();
}

}  // namespace
}  // namespace tolv::cli
