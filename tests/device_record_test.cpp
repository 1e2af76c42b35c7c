// A station's record, its end and its tile against what each simulated
// device itself received (its blocks, commit and finish): a record names
// the image whenever a block reached the device, never calls a whole image
// partial, and never tells one device's end of another. Real time; kind 2
// with 35-byte blocks (171 of them) keeps a download under two seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/simulated/simulated_platform.h"
#include "session/device_runner.h"
#include "session/station_board.h"
#include "tolv_config.h"

namespace tolv::test {
namespace {

constexpr int kKind2Blocks = 171;
const std::string kKind2 = "pid=0x1001,class=none,block=35,rel=0x0203";
const std::string kKind3 = "pid=0x1023,rel=0x0137";

struct Ends final : RunnerListener {
    void Ended(const DeviceEnd& end) override {
        std::lock_guard lock(mutex);
        ends.push_back(end);
    }
    std::vector<DeviceEnd> Copy() {
        std::lock_guard lock(mutex);
        return ends;
    }
    std::mutex mutex;
    std::vector<DeviceEnd> ends;
};

// One insertion's end, in the order they arrived.
struct Expected {
    std::size_t device;  // its index in the scenario, whose record tells what it received
    Outcome outcome;
    std::string error;  // a part of its error; empty: none
    std::string location;
    std::int32_t kind;  // -1: whatever its broken answer made of it
};

struct RecordCase {
    const char* name;
    std::string scenario;
    std::vector<std::string> ports;
    int stopAfterTicks;  // a stop that ends every download now once this many ticks began; 0: none
    std::vector<Expected> ends;
    bool partialImages = false;
    double rebootTimeoutSeconds = 8;
    std::vector<std::size_t> untouched = {};  // devices that must have been sent nothing, ending or not
};

const RecordCase kRecordCases[] = {
    {"updated", kKind2 + ",port=1,reboot=100", {}, 0, {{0, Outcome::Updated, "", "port:1", 2}}},
    // Eight blocks written, the eighth refused: the record names the image
    // the device now holds part of.
    {"failure status at the eighth block",
     kKind3 + ",port=1,fail=8:5",
     {},
     0,
     {{0, Outcome::Failed, "Device reports 5 error", "port:1", 3}}},
    // The stop comes while the last tick sends the commit and the finish:
    // the device holds the whole image; only the wait for its restart ends.
    {"stopped as the finish went out",
     kKind2 + ",port=1,reboot=3000",
     {},
     kKind2Blocks,
     {{0, Outcome::Interrupted, kTextStoppedInTheRestart, "port:1", 2}}},
    {"stopped in the download",
     kKind2 + ",port=1",
     {},
     20,
     {{0, Outcome::Interrupted, kTextStoppedInTheDownload, "port:1", 2}},
     true},
    // Pulled out while it restarts, and a kind-3 device already up to date
    // plugged into its port: that one is not the device that was updated.
    {"another kind back at its port",
     kKind2 + ",port=1,reboot=4000,leave=3500;pid=0x1023,rel=0x0144,port=1,at=4000",
     {},
     0,
     {{0, Outcome::Failed, "another device came back after the update", "port:1", 2},
      {1, Outcome::UpToDate, "", "port:1", 3}},
     false,
     4},
    // Pulled out while it restarts, and another device plugged into its
    // port: the port stays the first one's until it ends, and then the
    // other one is an insertion of its own.
    {"another serial at its port",
     kKind2 + ",port=1,serial=FIRST,reboot=4000,leave=3500;pid=0x1023,rel=0x0144,port=1,serial=SECOND,at=4000",
     {},
     0,
     {{0, Outcome::Failed, "the device did not come back", "port:1", 2}, {1, Outcome::UpToDate, "", "port:1", 3}},
     false,
     4},
    // Gone while it is asked what it is, and back a moment later: a failure,
    // and its return is a new insertion.
    {"a short bounce while it is identified",
     "serial=BOUNCE,port=1,xfer=200,leave=300;serial=BOUNCE,port=1,rel=0x0144,at=350",
     {},
     0,
     {{0, Outcome::Failed, "the device went away while it was identified", "port:1", -1},
      {1, Outcome::UpToDate, "", "port:1", 3}}},
    // Gone and back at once after its record, the same serial at the same
    // port, with no look between: its return is a new insertion, asked
    // again, not the ended one still there.
    {"gone and back between two looks",
     "serial=BACK,port=1,rel=0x0144,leave=1500;serial=BACK,port=1,rel=0x0144,at=1500",
     {},
     0,
     {{0, Outcome::UpToDate, "", "port:1", 3}, {1, Outcome::UpToDate, "", "port:1", 3}}},
    // A serial that reads like a location is not the device plugged in
    // there: two devices, two records, neither ambiguous.
    {"a serial that reads like a location",
     "pid=0x1001,class=none,rel=0x0205,port=1;pid=0x1001,class=none,rel=0x0205,port=2,serial=port:1",
     {},
     0,
     {{0, Outcome::UpToDate, "", "port:1", 2}, {1, Outcome::UpToDate, "", "port:2", 2}}},
    // A second device with the same serial plugged in while the first
    // downloads: the first keeps its device and is updated; the second is
    // an insertion of its own at its own port, sent nothing.
    {"a second device with its serial arrives while it downloads",
     kKind2 + ",port=1,serial=DUP,reboot=300;" + kKind2 + ",port=2,serial=DUP,at=500",
     {},
     0,
     {{0, Outcome::Updated, "", "port:1", 2},
      {1, Outcome::Ambiguous, "more than one device answers to 'DUP'", "port:2", -1}}},
    // The same serial on a served and an unserved port: the served port's
    // device is updated, the other left alone.
    {"its serial also on a port not served",
     kKind2 + ",port=2,serial=DUP;" + kKind2 + ",port=1,serial=DUP,reboot=100",
     {"port:1"},
     0,
     {{1, Outcome::Updated, "", "port:1", 2}},
     false,
     8,
     {0}},
};

class RecordIsWhatHappened : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordIsWhatHappened, ByWhatEachDeviceReceived) {
    const RecordCase& c = GetParam();
    SteadyClock clock;
    MemorySink diagnostics;
    Ends heard;
    app::PlatformChoice choice = app::MakePlatform(&c.scenario, clock);
    ASSERT_TRUE(choice.platform) << choice.error;
    auto& sim = dynamic_cast<sim::SimulatedPlatform&>(*choice.platform);

    std::atomic<int> ticks{0};
    RunnerOptions options;
    options.settings.ports = c.ports;
    options.settings.rebootTimeoutSeconds = c.rebootTimeoutSeconds;
    options.hooks.onDownloadTick = [&](std::size_t) { ++ticks; };
    if (c.stopAfterTicks > 0) {
        options.hooks.stop = [&] { return ticks.load() >= c.stopAfterTicks ? StopLevel::Now : StopLevel::None; };
    }
    auto runner = std::make_unique<DeviceRunner>(*choice.platform, nullptr, clock, diagnostics, kSupportedVendorId,
                                                 &heard, options, nullptr);
    runner->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Whether each port's tile ever said its device was restarting, as a
    // window reading every few ms saw it.
    std::vector<bool> restarting;
    while (runner->Tally().ended < c.ends.size() && std::chrono::steady_clock::now() < deadline) {
        const std::vector<Tile> tiles = runner->Board().Tiles();
        restarting.resize(std::max(restarting.size(), tiles.size()));
        for (std::size_t row = 0; row < tiles.size(); ++row) {
            if (tiles[row].look == TileLook::Restarting) restarting[row] = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner->Stop(StopLevel::LetRunningFinish);
    runner->Join();
    runner->WindUp();

    std::vector<DeviceEnd> ends = heard.Copy();
    std::sort(ends.begin(), ends.end(), [](const DeviceEnd& a, const DeviceEnd& b) { return a.number < b.number; });
    ASSERT_EQ(ends.size(), c.ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const DeviceEnd& end = ends[i];
        const Expected& want = c.ends[i];
        SCOPED_TRACE("end " + std::to_string(i) + ": " + end.result.error);
        const sim::DeviceRecord received = sim.Record(want.device);
        EXPECT_EQ(end.outcome, want.outcome);
        if (want.error.empty()) {
            EXPECT_EQ(end.result.error, "");
        } else {
            EXPECT_NE(end.result.error.find(want.error), std::string::npos);
        }
        EXPECT_EQ(end.location, want.location);
        if (want.kind >= 0) {
            EXPECT_EQ(end.kind, want.kind);
        }
        // What the session says it sent is what the device received.
        EXPECT_EQ(end.result.sent.blockWritten, received.writeBlocks > 0);
        EXPECT_EQ(end.result.sent.commitSent, received.commits > 0);
        EXPECT_EQ(end.result.sent.finishSent, received.finishes > 0);
        // The record names the image whenever a block reached the device.
        const LedgerEntry entry = LedgerEntryOf(end, "test");
        EXPECT_EQ(entry.imageId != 0, received.writeBlocks > 0);
        EXPECT_EQ(entry.imageSha256.empty(), received.writeBlocks == 0);
        EXPECT_EQ(entry.result, OutcomeCode(want.outcome));
        // A device that was sent the commit and the finish holds the whole
        // image: no stop after that calls it partial.
        if (received.finishes > 0) {
            EXPECT_EQ(received.writeBlocks, static_cast<int>(end.result.sent.blocksAcknowledged));
            EXPECT_NE(end.result.stoppedAt, StoppedAt::InTheDownload);
            EXPECT_EQ(end.result.error.find(kTextStoppedInTheDownload), std::string::npos);
        }
        // A tile says "Restarting" only of a device that was sent its finish.
        if (end.row < restarting.size() && restarting[end.row]) {
            EXPECT_TRUE(std::any_of(ends.begin(), ends.end(), [&](const DeviceEnd& other) {
                return other.row == end.row && other.result.sent.finishSent;
            }));
        }
        // Its port's tile is its own: a later insertion's tile never shows
        // its error.
        const std::vector<Tile> tiles = runner->Board().Tiles();
        ASSERT_LT(end.row, tiles.size());
        EXPECT_EQ(tiles[end.row].location, want.location);
        const bool later = std::any_of(ends.begin() + static_cast<std::ptrdiff_t>(i) + 1, ends.end(),
                                       [&](const DeviceEnd& next) { return next.row == end.row; });
        if (later && !end.result.error.empty()) {
            EXPECT_EQ(tiles[end.row].message.find(end.result.error), std::string::npos) << tiles[end.row].message;
        }
    }
    for (const std::size_t device : c.untouched) {
        const sim::DeviceRecord received = sim.Record(device);
        EXPECT_EQ(received.writeBlocks + received.commits + received.finishes, 0) << "device " << device;
    }
    // What happened to one device is never told on another's tile.
    const std::vector<Tile> tiles = runner->Board().Tiles();
    for (const DeviceEnd& end : ends) {
        for (const DeviceEnd& other : ends) {
            if (other.row == end.row || end.result.error.empty() || other.row >= tiles.size()) continue;
            EXPECT_EQ(tiles[other.row].message.find(end.result.error), std::string::npos) << tiles[other.row].message;
        }
    }
    EXPECT_EQ(runner->Tally().partialImages, c.partialImages);
    runner.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordIsWhatHappened, ::testing::ValuesIn(kRecordCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
    return name;
});

}  // namespace
}  // namespace tolv::test
