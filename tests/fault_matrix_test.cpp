// Every exchange of a kind-2 download (identify, get info, each of the 187
// blocks, commit, finish) with every fault that can hit it, and the get-info
// answers at the edges of what the download accepts. Each cell runs on a
// fresh simulated device in virtual time and must end the way the rules say:
// the one message (or none), the window in one of its states, only 40-byte
// reports, no block outside the image, the image copy given back, and a
// device that is plugged in again afterwards updates normally.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_rig.h"
#include "update/catalog.h"

namespace tolv::test {
namespace {

constexpr const char* kKind2Device = "pid=0x1001,class=none,rel=0x0203";
constexpr int kImageSize = 5964;
constexpr int kBlocks = 187;  // 5,964 bytes in blocks of 32, the last one partial

// The window states, as the window's state table names them. A refused
// start leaves the ready texts with the button off.
enum class WindowState { Waiting, Ready, ReadyButtonOff, Current, Unsupported, Downloading, Inconsistent };

const char* Name(WindowState s) {
    switch (s) {
        case WindowState::Waiting: return "waiting";
        case WindowState::Ready: return "ready";
        case WindowState::ReadyButtonOff: return "ready, button off";
        case WindowState::Current: return "current";
        case WindowState::Unsupported: return "unsupported";
        case WindowState::Downloading: return "downloading";
        case WindowState::Inconsistent: break;
    }
    return "inconsistent";
}

WindowState Classify(const Rig& rig) {
    const EventLoopHost& h = rig.host;
    const bool button = h.Enabled(IDC_UPDATE_FW);
    const bool poll = h.TimerRunning(POLL_TIMER_ID);
    // No state but a running download has its tick timer going, and the
    // cells only look once the download has ended.
    if (h.TimerRunning(DOWNLOAD_TIMER_ID)) return WindowState::Inconsistent;
    const std::string device = rig.DeviceLine();
    const std::string state = rig.StateLine();
    if (device == kTextDeviceNotFound) {
        return state == kTextWaiting && !button && poll ? WindowState::Waiting : WindowState::Inconsistent;
    }
    if (poll || device.rfind("Device Connected - FW Version: ", 0) != 0) return WindowState::Inconsistent;
    if (state == kTextReadyToUpdate) return button ? WindowState::Ready : WindowState::ReadyButtonOff;
    if (button) return WindowState::Inconsistent;
    if (state == kTextUpToDate) return WindowState::Current;
    if (state == kTextNotSupported) return WindowState::Unsupported;
    if (state == kTextDownloading) return WindowState::Downloading;
    return WindowState::Inconsistent;
}

// The device goes away right after the Set of one exchange that the
// scenario's unplug= cannot name (it counts write blocks only).
class UnplugAfterSet final : public PlatformDecorator {
public:
    enum class At { Identify, Info, Commit };
    UnplugAfterSet(HidPlatform& inner, At at)
        : PlatformDecorator(inner), sim_(dynamic_cast<sim::SimulatedPlatform&>(inner)), at_(at) {}
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        const bool ok = inner_.SetFeature(h, d, n);
        if (n == 40 && !fired_ && Hits(d[1])) {
            fired_ = true;
            sim_.Unplug(0);
        }
        return ok;
    }

private:
    bool Hits(std::uint8_t command) {
        switch (at_) {
            case At::Identify: return command == 0x08;
            case At::Info: return command == 0x01;
            case At::Commit: return command == 0x02 && ++writes_ == kBlocks + 1;
        }
        return false;
    }
    sim::SimulatedPlatform& sim_;
    const At at_;
    bool fired_ = false;
    int writes_ = 0;
};

struct Cell {
    std::string name;
    std::string scenario;
    std::optional<UnplugAfterSet::At> unplugAt;
    std::string message;  // empty: no message
    // Once the download has ended and hand-overs have run. A finished
    // download leaves the window waiting: the finish sends the device off
    // to restart.
    WindowState window;
    int writeBlocks;  // what the device received
    int commits;
    int finishes;
    int blockSize = 32;
};

std::string Fmt(const char* format, int value) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const char* const kProgramming = "Programming failure, Device reports %d error";
const char* const kResponse = "Response failure, Device reports %d response";

std::vector<Cell> ExchangeCells() {
    std::vector<Cell> cells;
    const std::string d = kKind2Device;
    const auto add = [&](Cell c) { cells.push_back(std::move(c)); };

    // Identify: whatever it brings, a device of product 0x1001 without class
    // 3 is kind 2, so a lost identify changes nothing. Gone right after it,
    // the device is never offered the update on that connection.
    add({"identify Set fails", d + ",setfail=identify", {}, "", WindowState::Waiting, kBlocks, 1, 1});
    add({"identify Get fails", d + ",getfail=identify", {}, "", WindowState::Waiting, kBlocks, 1, 1});
    add({"unplugged after identify", d, UnplugAfterSet::At::Identify, "", WindowState::Waiting, 0, 0, 0});
    // Get info: no valid answer, no download.
    add({"info Set fails", d + ",setfail=info", {}, "Unable to Get Info", WindowState::ReadyButtonOff, 0, 0, 0});
    add({"info Get fails", d + ",getfail=info", {}, "Unable to Get Info", WindowState::ReadyButtonOff, 0, 0, 0});
    add({"unplugged after info", d, UnplugAfterSet::At::Info, "Unable to Get Info", WindowState::Waiting, 0, 0, 0});
    // identify and get info carry no status byte and no echo the scenario
    // could bend: fail= and echo= name write blocks and the commit only.

    for (int n = 1; n <= kBlocks; ++n) {
        const std::string b = std::to_string(n);
        // A Set the device never saw, a reply that got lost, or a device
        // that has gone: the request itself is judged, block length 32 as
        // status.
        const std::string lost = Fmt(kProgramming, 32);
        add({"block " + b + " Set fails", d + ",setfail=" + b, {}, lost, WindowState::Downloading, n - 1, 0, 0});
        add({"block " + b + " Get fails", d + ",getfail=" + b, {}, lost, WindowState::Downloading, n, 0, 0});
        add({"unplugged after block " + b, d + ",unplug=" + b, {}, lost, WindowState::Waiting, n, 0, 0});
        // Statuses and echoes spread over the byte, the high half read as
        // negative numbers.
        const int status = 1 + (n * 7) % 255;
        add({"block " + b + " status " + std::to_string(status),
             d + ",fail=" + b + ":" + std::to_string(status),
             {},
             Fmt(kProgramming, static_cast<std::int8_t>(status)),
             WindowState::Downloading,
             n,
             0,
             0});
        int echo = (n * 11) % 256;
        if (echo == 0x02) echo = 0x82;
        add({"block " + b + " echo " + std::to_string(echo),
             d + ",echo=" + b + ":" + std::to_string(echo),
             {},
             Fmt(kResponse, static_cast<std::int8_t>(echo)),
             WindowState::Downloading,
             n,
             0,
             0});
    }

    // The commit of kind 2 carries status 0 where a block carries its length,
    // so a request read back as its own reply would pass for a success: a
    // failed Set or Get must still fail the commit.
    const std::string lostCommit = Fmt(kResponse, 0);
    add({"commit Set fails", d + ",setfail=commit", {}, lostCommit, WindowState::Downloading, kBlocks, 0, 0});
    add({"commit Get fails", d + ",getfail=commit", {}, lostCommit, WindowState::Downloading, kBlocks, 1, 0});
    add({"unplugged after commit", d, UnplugAfterSet::At::Commit, lostCommit, WindowState::Waiting, kBlocks, 1, 0});
    add({"commit status 7", d + ",fail=commit:7", {}, Fmt(kProgramming, 7), WindowState::Downloading, kBlocks, 1, 0});
    add({"commit status 200",
         d + ",fail=commit:200",
         {},
         Fmt(kProgramming, -56),
         WindowState::Downloading,
         kBlocks,
         1,
         0});
    add({"commit echo 0", d + ",echo=commit:0", {}, Fmt(kResponse, 0), WindowState::Downloading, kBlocks, 1, 0});
    add({"commit echo 255", d + ",echo=commit:255", {}, Fmt(kResponse, -1), WindowState::Downloading, kBlocks, 1, 0});

    // Finish: its reply is never read. A Set that fails leaves the device
    // running the old firmware; the window keeps "Downloading..." until the
    // device is pulled. A lost Get changes nothing: the device has restarted.
    // The finish itself takes the device off the bus, and it has no status
    // or echo, so unplug=, fail= and echo= have nothing to add here.
    add({"finish Set fails", d + ",setfail=finish", {}, "", WindowState::Downloading, kBlocks, 1, 0});
    add({"finish Get fails", d + ",getfail=finish", {}, "", WindowState::Waiting, kBlocks, 1, 1});
    return cells;
}

std::vector<Cell> InfoCells() {
    std::vector<Cell> cells;
    const std::string d = kKind2Device;
    const auto badBlock = [](int size) {
        return Fmt("Block size failure, Device reports %d block size, aborting download", size);
    };
    const auto mismatch = [](int length) {
        return Fmt("File size mismatch, Device reports %d file length, aborting download", length);
    };
    // Block sizes: one report carries 1 to 35 bytes of a block.
    cells.push_back({"block size 0", d + ",block=0", {}, badBlock(0), WindowState::ReadyButtonOff, 0, 0, 0, 0});
    cells.push_back({"block size 1", d + ",block=1", {}, "", WindowState::Waiting, kImageSize, 1, 1, 1});
    cells.push_back({"block size 35", d + ",block=35", {}, "", WindowState::Waiting, 171, 1, 1, 35});
    for (int size : {36, 255, 256, 65535}) {
        cells.push_back({"block size " + std::to_string(size),
                         d + ",block=" + std::to_string(size),
                         {},
                         badBlock(size),
                         WindowState::ReadyButtonOff,
                         0,
                         0,
                         0,
                         size});
    }
    // Largest image lengths around the image's 5,964 bytes.
    cells.push_back({"largest length 0", d + ",max=0", {}, mismatch(0), WindowState::ReadyButtonOff, 0, 0, 0});
    cells.push_back({"largest length 5963", d + ",max=5963", {}, mismatch(5963), WindowState::ReadyButtonOff, 0, 0, 0});
    cells.push_back({"largest length 5964", d + ",max=5964", {}, "", WindowState::Waiting, kBlocks, 1, 1});
    cells.push_back({"largest length 65535", d + ",max=65535", {}, "", WindowState::Waiting, kBlocks, 1, 1});
    return cells;
}

// Runs every hand-over already on its way, without moving the clock.
void Settle(Rig& rig) {
    rig.host.RunUntil([] { return false; }, rig.clock.NowMs());
}

void RunCell(const Cell& c) {
    Rig rig(c.scenario, [&](HidPlatform& inner) -> std::unique_ptr<HidPlatform> {
        if (!c.unplugAt) return std::make_unique<PlatformDecorator>(inner);
        return std::make_unique<UnplugAfterSet>(inner, *c.unplugAt);
    });
    rig.Open();
    Settle(rig);
    if (rig.host.Enabled(IDC_UPDATE_FW)) {
        ASSERT_EQ(rig.StateLine(), kTextReadyToUpdate);
        ASSERT_TRUE(rig.PressUpdate());
        ASSERT_TRUE(rig.RunDownload());
    }
    Settle(rig);

    // The outcome the rules give.
    const std::vector<std::string> expected =
        c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
    EXPECT_EQ(rig.host.Messages(), expected);
    EXPECT_EQ(Name(Classify(rig)), std::string(Name(c.window)));
    EXPECT_LE(rig.host.Progress(), 100);

    // What the device saw: only 40-byte reports, only blocks inside the
    // image, in order from 0.
    EXPECT_TRUE(rig.sim->Violations().empty()) << ::testing::PrintToString(rig.sim->Violations());
    const sim::DeviceRecord device = rig.sim->Record(0);
    EXPECT_EQ(device.writeBlocks, c.writeBlocks);
    EXPECT_EQ(device.commits, c.commits);
    EXPECT_EQ(device.finishes, c.finishes);
    for (std::size_t i = 0; i < device.offsets.size(); ++i) {
        ASSERT_LT(device.offsets[i], static_cast<std::uint32_t>(kImageSize)) << "block " << i + 1;
        ASSERT_EQ(device.offsets[i], i * static_cast<std::uint32_t>(c.blockSize)) << "block " << i + 1;
    }
    // The image copy went back when the download ended (or never was taken).
    const DownloadRecord& download = rig.dialog->Download();
    EXPECT_TRUE(download.imageCopy.empty());
    EXPECT_EQ(download.imageCopy.capacity(), 0u);

    // Pulled and plugged in again, the device updates normally.
    if (!rig.Waiting()) rig.sim->Unplug(0);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
    if (rig.StateLine() == kTextReadyToUpdate) {
        // Faults fire once, and the edge answers of get-info stay: those
        // devices are refused again, which is all a new connection can do.
        ASSERT_TRUE(rig.PressUpdate());
        ASSERT_TRUE(rig.RunDownload());
        if (rig.host.Messages().size() > expected.size()) {
            EXPECT_EQ(rig.host.Messages().back(), c.message) << "a second start ends differently";
            return;
        }
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 1'000));
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
    }
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  2.05");
    EXPECT_EQ(Name(Classify(rig)), std::string(Name(WindowState::Current)));
    EXPECT_TRUE(rig.sim->Violations().empty());
}

void RunMatrix(const char* title, const std::vector<Cell>& cells) {
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, int> byOutcome;
    int failed = 0;
    for (const Cell& c : cells) {
        SCOPED_TRACE(c.name + " [" + c.scenario + "]");
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        RunCell(c);
        const bool ok = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before;
        if (!ok) ++failed;
        std::string outcome;
        if (!c.message.empty()) {
            outcome = c.message.substr(0, c.message.find(','));
        } else if (c.finishes == 1) {
            outcome = "success, the device restarted with the new firmware";
        } else {
            outcome = std::string("no message, window ") + Name(c.window);
        }
        ++byOutcome[outcome];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream figures;
    figures << title << ": " << cells.size() << " cells, " << failed << " failed, " << seconds << " s";
    std::cout << figures.str() << "\n";
    for (const auto& [outcome, count] : byOutcome) std::cout << "  " << count << " x " << outcome << "\n";
    ::testing::Test::RecordProperty("cells", static_cast<int>(cells.size()));
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
}

TEST(FaultMatrixTest, EveryExchangeWithEveryFault) { RunMatrix("fault matrix, exchanges", ExchangeCells()); }

TEST(FaultMatrixTest, GetInfoAnswersAtTheEdges) { RunMatrix("fault matrix, get-info answers", InfoCells()); }

}  // namespace
}  // namespace tolv::test
