// A program damaged after it was built: a copy of tolv-update with one byte of
// its kind-3 image flipped refuses to update a kind-3 device, says why, exits
// 1 and lets the device hear nothing of a download, while the images it still
// holds intact keep working. So does a copy whose table of images lost or
// doubled an ID by one flipped bit. The program is the one this build made,
// beside this test; it runs as a script would run it, on simulated devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "update/firmware_images.h"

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

// Where the program's table of carried images holds the ID of this image: the
// record is found by the digest it records, which this test's own table (the
// same build's) holds too, and the ID must stand where the record keeps it.
// npos when the record is not found exactly once.
std::size_t RecordIdOffset(const std::vector<std::uint8_t>& program, int id) {
    const CarriedImage* mine = nullptr;
    for (const CarriedImage& record : CarriedImages()) {
        if (record.id == id) mine = &record;
    }
    if (mine == nullptr) return std::string::npos;
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(offsetof(CarriedImage, sha256)) -
                                static_cast<std::ptrdiff_t>(offsetof(CarriedImage, id));
    std::size_t found = std::string::npos;
    int hits = 0;
    for (auto at = program.begin();; ++at) {
        at = std::search(at, program.end(), mine->sha256.begin(), mine->sha256.end());
        if (at == program.end()) break;
        if (at - program.begin() < back) continue;
        const std::size_t idAt = static_cast<std::size_t>(at - program.begin() - back);
        if (std::memcmp(program.data() + idAt, &mine->id, sizeof mine->id) != 0) continue;
        found = idAt;
        ++hits;
    }
    return hits == 1 ? found : std::string::npos;
}

// Where a Windows program's resource directory holds the ID of its "BIN"
// resource with this ID (the 32-bit name of its directory entry); npos when
// the file is no PE program or has no such entry.
std::size_t ResourceIdOffset(const std::vector<std::uint8_t>& pe, int id) {
    constexpr std::size_t npos = std::string::npos;
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return at + 2 <= pe.size() ? static_cast<std::uint32_t>(pe[at] | pe[at + 1] << 8) : 0;
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t { return at + 4 <= pe.size() ? u16(at) | u16(at + 2) << 16 : 0; };
    if (u16(0) != 0x5A4D) return npos;  // "MZ"
    const std::size_t header = u32(0x3C);
    if (u32(header) != 0x4550) return npos;  // "PE\0\0"
    const std::size_t sections = u16(header + 6);
    const std::size_t optional = header + 24;
    const std::uint32_t magic = u16(optional);
    const std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
    const std::uint32_t resourceRva = u32(directories + 2 * 8);
    if (resourceRva == 0) return npos;
    // The file offset of the section that holds the resources.
    std::size_t base = npos;
    const std::size_t table = optional + u16(header + 20);
    for (std::size_t i = 0; i < sections; ++i) {
        const std::size_t section = table + i * 40;
        const std::uint32_t address = u32(section + 12), size = std::max(u32(section + 8), u32(section + 16));
        if (resourceRva >= address && resourceRva < address + size) base = u32(section + 20) + (resourceRva - address);
    }
    if (base == npos) return npos;
    // A directory: 16 bytes, then its named entries, then its ID entries,
    // 8 bytes each (name or ID, offset of what it leads to).
    auto entries = [&](std::size_t directory) { return u16(directory + 12) + u16(directory + 14); };
    for (std::size_t i = 0; i < entries(base); ++i) {
        const std::size_t entry = base + 16 + i * 8;
        const std::uint32_t name = u32(entry), target = u32(entry + 4);
        if ((name & 0x80000000u) == 0 || (target & 0x80000000u) == 0) continue;
        const std::size_t text = base + (name & 0x7FFFFFFFu);
        if (u16(text) != 3 || u16(text + 2) != 'B' || u16(text + 4) != 'I' || u16(text + 6) != 'N') continue;
        const std::size_t images = base + (target & 0x7FFFFFFFu);
        for (std::size_t j = 0; j < entries(images); ++j) {
            const std::size_t image = images + 16 + j * 8;
            if (u32(image) == static_cast<std::uint32_t>(id)) return image;
        }
    }
    return npos;
}

class DamagedProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        pristine_ = ThisProgram().parent_path() / kProgramName;
        ASSERT_TRUE(fs::exists(pristine_)) << pristine_;
        work_ = fs::temp_directory_path() / ("tolv-damaged-" + std::to_string(ProcessId()));
        fs::create_directories(work_);

        std::ifstream in(pristine_, std::ios::binary);
        pristineBytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> program = pristineBytes_;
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
        damaged_ = WriteCopy("image-152", program);
        ASSERT_FALSE(damaged_.empty());
    }

    // The program with these bytes, in a folder of its own under work_;
    // empty when it could not be written.
    fs::path WriteCopy(const std::string& folder, const std::vector<std::uint8_t>& program) {
        const fs::path path = work_ / folder / kProgramName;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
        out.close();
        if (!out) return {};
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
        return path;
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
    std::vector<std::uint8_t> pristineBytes_;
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
        {"pristine, get-info refused",
         false,
         {"update", "--simulate", "setfail=info"},
         kExitFailed,
         {"error: Unable to Get Info"},
         {}},
        // The damaged program stops before that: the only message is the
        // damage, so the get-info was never tried.
        {"damaged, get-info refused", true, {"update", "--simulate", "setfail=info"}, kExitFailed, {damagedLine}, {}},
        // With a willing device: no progress (no block), no restart (no
        // finish), the message, and the result.
        {"damaged, kind 3",
         true,
         {"update", "--json", "--simulate", "rel=0x0137"},
         kExitFailed,
         {damagedLine},
         {"found", "message", "result"}},
        // The kind-2 image is intact in the same program and goes out.
        {"damaged program, kind 2",
         true,
         {"update", "--json", "--simulate", "pid=0x1001,class=none,rel=0x0203,block=35,reboot=100"},
         kExitOk,
         {},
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
                                                       "program was built with (ID, size or SHA-256 differ)"});
    const auto images = nlohmann::json::parse(run.out)["images"];
    ASSERT_EQ(images.size(), 8u);
    for (const auto& image : images) EXPECT_EQ(image["intact"], image["id"] != 152) << image.dump();
}

// One flipped bit in the table that says which image has which ID: the
// program must neither send another image than the kind's nor claim an image
// it lost, and `images` must say so. Windows finds its images by the IDs of
// its resource directory, which one bit can change as well.
TEST_F(DamagedProgramTest, AFlippedImageIdIsDamage) {
    const std::string damagedText = "Firmware image damaged, can not update";
    const std::string kind3 = "rel=0x0137,reboot=100";
    const std::string kind2 = "pid=0x1001,class=none,rel=0x0203,block=35,reboot=100";
    enum class Table { Records, Resources };
    struct Case {
        const char* name;
        Table table;
        int id;  // the image whose ID is flipped
        std::uint8_t flip;
        std::string device;          // a device that would be sent the wrong image, or none
        std::vector<int> notIntact;  // the IDs `images` marks
    } cases[] = {
        // 144 becomes 152: two images 152, the first of them 144's bytes.
        {"record 144 as 152", Table::Records, 144, 0x08, kind3, {152}},
        // 142 becomes 143: kind 2 would get the kind-18 image, and kind 18
        // has none.
        {"record 142 as 143", Table::Records, 142, 0x01, kind2, {142, 143}},
        // 152 becomes 153: kind 3 has no image any more.
        {"record 152 as 153", Table::Records, 152, 0x01, kind3, {152, 153}},
#ifdef _WIN32
        {"resource 144 as 152", Table::Resources, 144, 0x08, kind3, {144, 152}},
        {"resource 142 as 143", Table::Resources, 142, 0x01, kind2, {142, 143}},
        {"resource 152 as 153", Table::Resources, 152, 0x01, kind3, {152}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> program = pristineBytes_;
        const std::size_t at =
            c.table == Table::Records ? RecordIdOffset(program, c.id) : ResourceIdOffset(program, c.id);
        ASSERT_NE(at, std::string::npos) << "the ID of image " << c.id << " is not found in " << pristine_;
        program[at] ^= c.flip;
        const std::string folder =
            std::string(c.table == Table::Records ? "record-" : "resource-") + std::to_string(c.id);
        const fs::path copy = WriteCopy(folder, program);
        ASSERT_FALSE(copy.empty());

        // The damage is named, the program ends with 1, and the device hears
        // of no download: no progress, no restart.
        for (const bool all : {false, true}) {
            SCOPED_TRACE(all ? "update --all" : "update");
            // A device that never went away is not waited for long.
            std::vector<std::string> args = {"update", "--json", "--reboot-timeout", "2", "--simulate", c.device};
            if (all) args.insert(args.begin() + 1, "--all");
            const ToolRun run = Run(copy, args);
            EXPECT_EQ(run.code, kExitFailed) << run.out << run.err;
            EXPECT_NE(run.err.find(damagedText), std::string::npos) << run.err;
            bool toldDamage = false;
            int downloadEvents = 0;
            for (const std::string& line : Lines(run.out)) {
                const auto event = nlohmann::json::parse(line, nullptr, false);
                ASSERT_FALSE(event.is_discarded()) << line;
                const std::string name = event.value("event", "");
                if (name == "progress" || name == "lost" || name == "back") ++downloadEvents;
                if (event.value("text", "") == damagedText || event.value("error", "") == damagedText) {
                    toldDamage = true;
                }
            }
            EXPECT_EQ(downloadEvents, 0) << run.out;
            EXPECT_TRUE(toldDamage) << run.out;
        }

        const ToolRun images = Run(copy, {"images", "--json"});
        EXPECT_EQ(images.code, kExitFailed) << images.out << images.err;
        const auto listed = nlohmann::json::parse(images.out, nullptr, false);
        ASSERT_FALSE(listed.is_discarded()) << images.out;
        std::vector<int> marked;
        for (const auto& image : listed["images"]) {
            if (image["intact"] != true) marked.push_back(image["id"].get<int>());
        }
        std::sort(marked.begin(), marked.end());
        marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        EXPECT_EQ(marked, c.notIntact) << images.out;
        for (const int id : c.notIntact) {
            EXPECT_NE(images.err.find("error: image " + std::to_string(id) + " "), std::string::npos) << images.err;
        }
    }
}

}  // namespace
}  // namespace tolv::cli
