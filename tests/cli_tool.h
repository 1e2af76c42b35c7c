// Runs tolv-update in process, the way a script would see it: its output,
// its exit code, and (through the platform it talks to) what the simulated
// devices went through.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/cli.h"
#include "app/cli/platform_stack.h"
#include "device/simulated/simulated_platform.h"
#include "session/ledger.h"
#include "support/temp_name.h"

namespace tolv::cli::test {

// A folder of its own for a test, removed after it.
class TempDir {
public:
    TempDir() {
        path_ = tolv::test::UniqueTempPath("tolv-test");
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A record of a device updated on port:I, as the ledger tests write them.
inline LedgerEntry SampleLedgerEntry(int i) {
    LedgerEntry entry;
    entry.started = entry.ended = std::chrono::system_clock::now();
    entry.station = "bench-7";
    entry.location = "port:" + std::to_string(i);
    entry.serial = "SN-" + std::to_string(i);
    entry.kind = 2;
    entry.before = 0x0203;
    entry.after = 0x0205;
    entry.result = "updated";
    return entry;
}

// What each system's words tell a person to do about an interface we may
// not open: Linux has a udev rule to install, Windows none.
#ifdef _WIN32
inline constexpr const char* kRefusalName = "access denied";
inline constexpr const char* kRefusalRemedy =
    "another program has the device open, or Windows keeps this collection for itself";
#else
inline constexpr const char* kRefusalName = "permission denied";
inline constexpr const char* kRefusalRemedy = "install the udev rule 70-tolv-update.rules";
#endif

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// A console whose Ctrl-C and hang-up are counters the test adds to.
class TestConsole final : public Console {
public:
    explicit TestConsole(bool terminal = false, TerminalSize size = {}) : terminal_(terminal), size_(size) {}
    bool StdoutIsTerminal() override { return terminal_; }
    TerminalSize StdoutSize() override {
        std::lock_guard lock(mutex_);
        return size_;
    }
    const Interrupts& CatchInterrupts() override { return interrupts; }
    void Press() { interrupts.presses.fetch_add(1); }
    void HangUp() { interrupts.hangUps.fetch_add(1); }
    void Terminate() { interrupts.terminations.fetch_add(1); }
    // The person drags the window's corner.
    void Resize(TerminalSize size) {
        std::lock_guard lock(mutex_);
        size_ = size;
    }

    Interrupts interrupts;

private:
    bool terminal_;
    std::mutex mutex_;
    TerminalSize size_;
};

// Sees the simulated devices through the whole command: calls `onBlock`
// after every write-block report with the count of blocks interface 0..n
// received so far, `onList` at every search, and keeps the devices' records
// when the command lets go of its platform.
struct DeviceWatch {
    std::size_t interfaces = 1;
    std::function<void(sim::SimulatedPlatform&)> onSet;
    std::function<void(int listings)> onList;
    // True: this open is refused as a node without our permissions would be.
    std::function<bool(const sim::SimulatedPlatform&)> refuseOpen;
    std::vector<sim::DeviceRecord> records;  // filled at the end of the run

    std::function<std::unique_ptr<HidPlatform>(HidPlatform&)> Decoration();
};

// What a test sends the command: Ctrl-C, a hang-up of the terminal, or a
// request to end (SIGTERM).
enum class Key { CtrlC, HangUp, Term };

inline void Send(TestConsole& console, Key key) {
    switch (key) {
        case Key::CtrlC: console.Press(); break;
        case Key::HangUp: console.HangUp(); break;
        case Key::Term: console.Terminate(); break;
    }
}

inline const char* KeyName(Key key) {
    return key == Key::CtrlC ? "Ctrl-C" : key == Key::HangUp ? "hang-up" : "SIGTERM";
}

inline ToolRun RunTool(std::vector<std::string> args, const CliEnvironment& environment = {}) {
    args.insert(args.begin(), "tolv-update");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int code = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, environment);
    return {code, out.str(), err.str()};
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What each device was sent, read back from a plain recording
// (--record FILE --record-plain): a device is its location, serial and
// product as the listing named them when it was opened; a write-block report
// followed on its handle by the finish is the commit.
struct SentByRecording {
    std::string location;
    std::string serial;
    int productId = 0;
    int blocks = 0;  // write blocks that went through
    int commits = 0;
    int finishes = 0;
    int answers = 0;  // feature reports it answered (its identity among them)
};

inline std::vector<SentByRecording> ReadPlainRecording(const std::string& file) {
    std::vector<SentByRecording> devices;
    std::map<std::string, nlohmann::json> listed;  // by path, as last listed
    std::map<int, std::size_t> byHandle;
    std::map<int, bool> writePending;  // a write block not yet known to be a block or the commit
    for (const std::string& line : Lines(ReadFile(file))) {
        const nlohmann::json j = nlohmann::json::parse(line);
        const std::string call = j.value("call", "");
        if (call == "list" && j.contains("interfaces")) {
            listed.clear();
            for (const nlohmann::json& i : j["interfaces"]) listed[i.value("path", "")] = i;
        } else if (call == "open" && j.contains("h")) {
            const nlohmann::json& i = listed[j.value("path", "")];
            SentByRecording device{i.value("location", ""), i.value("serial", ""), i.value("pid", 0)};
            auto same = [&](const SentByRecording& d) {
                return d.location == device.location && d.serial == device.serial && d.productId == device.productId;
            };
            auto it = std::find_if(devices.begin(), devices.end(), same);
            if (it == devices.end()) it = devices.insert(devices.end(), device);
            byHandle[j["h"].get<int>()] = static_cast<std::size_t>(it - devices.begin());
        } else if (call == "get" && j.value("ok", false) && byHandle.count(j.value("h", -1)) != 0) {
            ++devices[byHandle[j["h"].get<int>()]].answers;
        } else if (call == "set" && j.value("ok", false) && byHandle.count(j.value("h", -1)) != 0) {
            const int h = j["h"].get<int>();
            SentByRecording& device = devices[byHandle[h]];
            const std::string command = j.value("data", "").substr(2, 2);
            if (command == "02") {
                if (writePending[h]) ++device.blocks;
                writePending[h] = true;
            } else if (command == "ff") {
                if (writePending[h]) ++device.commits;
                writePending[h] = false;
                ++device.finishes;
            }
        }
    }
    for (const auto& [h, pending] : writePending) {
        if (pending) ++devices[byHandle[h]].blocks;
    }
    return devices;
}

// The one device at `location` with `serial` in a recording; none: nothing
// was ever opened of it.
inline SentByRecording SentTo(const std::vector<SentByRecording>& devices, const std::string& location,
                              const std::string& serial, int productId = 0) {
    SentByRecording sent{location, serial, productId};
    for (const SentByRecording& d : devices) {
        if (d.location != location || d.serial != serial || (productId != 0 && d.productId != productId)) continue;
        sent.productId = d.productId;
        sent.blocks += d.blocks;
        sent.commits += d.commits;
        sent.finishes += d.finishes;
        sent.answers += d.answers;
    }
    return sent;
}

namespace detail {
class WatchingPlatform final : public PlatformDecorator {
public:
    WatchingPlatform(HidPlatform& inner, DeviceWatch& watch)
        : PlatformDecorator(inner), sim_(dynamic_cast<sim::SimulatedPlatform&>(inner)), watch_(watch) {}
    ~WatchingPlatform() override {
        watch_.records.clear();
        for (std::size_t i = 0; i < watch_.interfaces; ++i) watch_.records.push_back(sim_.Record(i));
    }
    // With --all every device searches and sends on a thread of its own:
    // the watch's callbacks are called one at a time.
    std::vector<HidInterfaceInfo> ListInterfaces() override {
        if (watch_.onList) {
            std::lock_guard lock(mutex_);
            watch_.onList(++listings_);
        }
        return inner_.ListInterfaces();
    }
    HidHandle Open(const std::string& path) override {
        {
            std::lock_guard lock(mutex_);
            Refused() = watch_.refuseOpen && watch_.refuseOpen(sim_);
        }
        return Refused() ? kFailedOpen : inner_.Open(path);
    }
    SystemError LastError() override {
        return Refused() ? SystemError{ErrorKind::AccessDenied, "Permission denied"} : inner_.LastError();
    }
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        const bool ok = inner_.SetFeature(h, d, n);
        if (watch_.onSet) {
            std::lock_guard lock(mutex_);
            watch_.onSet(sim_);
        }
        return ok;
    }

private:
    // Like the system's last error, the refusal belongs to the thread that opened.
    static bool& Refused() {
        thread_local bool refused = false;
        return refused;
    }

    sim::SimulatedPlatform& sim_;
    DeviceWatch& watch_;
    std::mutex mutex_;
    int listings_ = 0;
};
}  // namespace detail

inline std::function<std::unique_ptr<HidPlatform>(HidPlatform&)> DeviceWatch::Decoration() {
    return [this](HidPlatform& inner) { return std::make_unique<detail::WatchingPlatform>(inner, *this); };
}

}  // namespace tolv::cli::test
