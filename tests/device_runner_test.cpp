// The runner of many devices on the simulated platform: what it takes, how
// many download at once (counted at the devices), what a stop leaves, and
// that each record is on the disk, flushed, before anyone hears of its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/platform_decorator.h"
#include "device/simulated/simulated_platform.h"
#include "session/device_runner.h"
#include "session/station_board.h"
#include "tolv_config.h"
#include "support/temp_name.h"

#ifndef _WIN32
namespace {
// Every fsync of the process is seen here first, with the file's inode and
// size at that moment: whether a record reached the disk is asked of the
// system, not of the ledger's own word.
std::atomic<void (*)(int)> gOnFsync{nullptr};
}  // namespace

extern "C" int fsync(int fd) {
    if (auto onFsync = gOnFsync.load()) onFsync(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
#endif

namespace tolv::test {
namespace {

namespace fs = std::filesystem;

const std::string kKind2 = "pid=0x1001,class=none,rel=0x0203";
const std::string kUpToDate = "rel=0x0144";

// Counts the simulated devices that are between their first block and their
// finish, after every Set, and keeps the most seen at once.
class InFlight final : public PlatformDecorator {
public:
    InFlight(HidPlatform& inner, std::size_t devices)
        : PlatformDecorator(inner), sim_(dynamic_cast<sim::SimulatedPlatform&>(inner)), devices_(devices) {}

    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        const bool ok = inner_.SetFeature(h, d, n);
        std::lock_guard lock(mutex_);
        std::size_t now = 0;
        for (std::size_t i = 0; i < devices_; ++i) {
            const sim::DeviceRecord record = sim_.Record(i);
            if (record.writeBlocks > 0 && record.finishes == 0) ++now;
            if (onBlocks) onBlocks(i, record.writeBlocks);
        }
        most_ = std::max(most_, now);
        return ok;
    }
    std::size_t Most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }
    sim::DeviceRecord Record(std::size_t i) const { return sim_.Record(i); }
    // After each Set, for each device: its blocks so far (under the lock).
    std::function<void(std::size_t, int)> onBlocks;

private:
    sim::SimulatedPlatform& sim_;
    const std::size_t devices_;
    mutable std::mutex mutex_;
    std::size_t most_ = 0;
};

// Keeps every end the runner tells, and what the ledger's file held then.
struct Ends final : RunnerListener {
    void Arrived(std::size_t /*row*/, std::size_t /*number*/, const SurveyedDevice& device) override {
        if (onArrived) onArrived(device);
    }
    void Ended(const DeviceEnd& end) override {
        std::lock_guard lock(mutex);
        ends.push_back(end);
        if (onEnded) onEnded(end);
    }
    std::vector<DeviceEnd> Copy() {
        std::lock_guard lock(mutex);
        return ends;
    }
    std::mutex mutex;
    std::vector<DeviceEnd> ends;
    std::function<void(const DeviceEnd&)> onEnded;
    std::function<void(const SurveyedDevice&)> onArrived;  // on the runner's thread
};

struct Rig {
    explicit Rig(const std::string& scenario) {
        dir = tolv::test::UniqueTempPath("tolv-runner");
        fs::create_directories(dir);
        choice = app::MakePlatform(&scenario, clock);
        EXPECT_TRUE(choice.platform) << choice.error;
        std::size_t devices = static_cast<std::size_t>(std::count(scenario.begin(), scenario.end(), ';') + 1);
        watch = std::make_unique<InFlight>(*choice.platform, devices);
    }
    ~Rig() {
        runner.reset();
        watch.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void Make(RunnerOptions options, const std::string& ledger = {}) {
        Result<RunLedger> opened = OpenRunLedger(ledger.empty() ? std::string() : (dir / ledger).string());
        ASSERT_TRUE(opened) << opened.Err().text;
        runner = std::make_unique<DeviceRunner>(*watch, nullptr, clock, diagnostics, kSupportedVendorId, &ends,
                                                std::move(options), std::move(opened->ledger));
    }
    // A station: runs until `done`, then is asked to stop as a first Ctrl-C does.
    void RunUntil(const std::function<bool()>& done) {
        runner->Start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(done()) << "not done within a minute";
        runner->Stop(StopLevel::LetRunningFinish);
        runner->Join();
    }
    std::string Path(const std::string& file) const { return (dir / file).string(); }

    SteadyClock clock;
    MemorySink diagnostics;
    fs::path dir;
    app::PlatformChoice choice;
    std::unique_ptr<InFlight> watch;
    Ends ends;
    std::unique_ptr<DeviceRunner> runner;
};

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// At most --jobs downloads at once, and as many as it allows: counted at the
// devices, for the shelf's one take and for a station.
TEST(DeviceRunner, DownloadsAtMostJobsAtOnce) {
    struct Case {
        const char* name;
        std::size_t jobs;
        std::size_t devices;
        bool station;
    } const cases[] = {
        {"shelf, one at a time", 1, 2, false},
        {"shelf, two at a time", 2, 3, false},
        {"station, one at a time", 1, 2, true},
        {"shelf, no limit", 0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario;
        for (std::size_t i = 0; i < c.devices; ++i) {
            scenario += (i == 0 ? "" : ";") + kKind2 + ",port=" + std::to_string(i) + ",reboot=100";
        }
        Rig rig(scenario);
        RunnerOptions options;
        options.settings.jobs = c.jobs;
        options.settings.rebootTimeoutSeconds = 5;
        options.take.arrivals = c.station;
        options.take.rowPerDevice = !c.station;
        rig.Make(options);
        if (c.station) {
            rig.RunUntil([&] { return rig.runner->Tally().ended == c.devices; });
        } else {
            rig.runner->Run();
        }
        const RunTally tally = rig.runner->Tally();
        EXPECT_EQ(tally.Count(Outcome::Updated), c.devices);
        EXPECT_EQ(rig.watch->Most(), c.jobs == 0 ? c.devices : c.jobs);
    }
}

// A first stop while one device downloads and the others wait for their
// turn: the download finishes and its restart is followed; the waiting ones
// end interrupted before anything was sent, and count as insertions and as
// failures in the header; nothing holds a partial image, so a station's
// exit is 0.
TEST(DeviceRunner, AStopEndsTheDevicesWaitingForATurn) {
    Rig rig(kKind2 + ",port=0,serial=A,reboot=100;" + kKind2 + ",port=1,serial=B,reboot=100;" + kKind2 +
            ",port=2,serial=C,reboot=100");
    RunnerOptions options;
    options.settings.jobs = 1;
    options.settings.rebootTimeoutSeconds = 5;
    rig.Make(options, "ledger.jsonl");
    std::atomic<bool> stopped{false};
    DeviceRunner* runner = rig.runner.get();
    rig.watch->onBlocks = [&](std::size_t, int blocks) {
        if (blocks == 20 && !stopped.exchange(true)) runner->Stop(StopLevel::LetRunningFinish);
    };
    runner->Start();
    runner->Join();
    ASSERT_TRUE(stopped.load());

    const std::vector<DeviceEnd> ends = rig.ends.Copy();
    ASSERT_EQ(ends.size(), 3u);
    std::size_t updated = 0, interrupted = 0;
    for (const DeviceEnd& end : ends) {
        if (end.outcome == Outcome::Updated) ++updated;
        if (end.outcome == Outcome::Interrupted) {
            ++interrupted;
            EXPECT_EQ(end.result.stoppedAt, StoppedAt::BeforeTheDownload);
            EXPECT_EQ(end.result.error, kTextNotBegun);
        }
    }
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(interrupted, 2u);
    const RunTally tally = runner->Tally();
    EXPECT_EQ(tally.ended, 3u);
    EXPECT_EQ(tally.Count(Outcome::Interrupted), 2u);
    EXPECT_FALSE(tally.partialImages) << "the exit would not be 0";
    EXPECT_EQ(tally.ledgerRecords, 3u);
    EXPECT_EQ(CountsText(runner->Board().Header()),
              "1 updated \u00b7 0 up to date \u00b7 0 not supported \u00b7 2 failed \u00b7 0 ambiguous");
    EXPECT_EQ(LinesOf(rig.Path("ledger.jsonl")).size(), 3u);
}

// A station takes each device as it arrives, once per insertion: the same
// device plugged in again is a new one; a device at a port it does not serve
// is named once and left alone. A shelf takes the devices present once.
TEST(DeviceRunner, TakesArrivalsAsAStationAndThePresentOnceAsAShelf) {
    const std::string scenario = kUpToDate + ",port=1,serial=SN-#,at=100,leave=300,repeat=3:400;" + kUpToDate +
                                 ",port=2,serial=LATE,at=700;" + kUpToDate + ",port=9,serial=ELSEWHERE";
    {
        Rig rig(scenario);
        RunnerOptions options;
        options.settings.ports = {"port:1", "port:2"};
        rig.Make(options);
        rig.RunUntil([&] { return rig.runner->Tally().ended == 4; });
        const std::vector<DeviceEnd> ends = rig.ends.Copy();
        ASSERT_EQ(ends.size(), 4u);
        std::map<std::string, std::size_t> rowOf;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            EXPECT_EQ(ends[i].outcome, Outcome::UpToDate);
            rowOf[ends[i].serial] = ends[i].row;
        }
        std::vector<std::size_t> numbers;
        for (const DeviceEnd& end : ends) numbers.push_back(end.number);
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 2, 3, 4}));
        EXPECT_EQ(rowOf["SN-1"], 0u);
        EXPECT_EQ(rowOf["SN-3"], 0u);
        EXPECT_EQ(rowOf["LATE"], 1u);
        EXPECT_EQ(rowOf.count("ELSEWHERE"), 0u);
        const std::vector<Tile> tiles = rig.runner->Board().Tiles();
        ASSERT_EQ(tiles.size(), 2u);
        EXPECT_EQ(tiles[0].location, "port:1");
    }
    {
        Rig rig(scenario);
        RunnerOptions options;
        options.take.arrivals = false;
        options.take.rowPerDevice = true;
        options.take.waitSeconds = 5;
        rig.Make(options);
        rig.runner->Run();
        const std::vector<DeviceEnd> ends = rig.ends.Copy();
        // SN-1 and ELSEWHERE are there at the first look that finds any
        // (ELSEWHERE from the start); the later ones never are taken.
        std::vector<std::string> serials;
        for (const DeviceEnd& end : ends) serials.push_back(end.serial);
        std::sort(serials.begin(), serials.end());
        EXPECT_EQ(serials, (std::vector<std::string>{"ELSEWHERE"}));
        EXPECT_EQ(rig.runner->Taken(), 1u);
    }
}

#ifndef _WIN32
std::mutex gSyncedMutex;
std::vector<std::pair<ino_t, off_t>> gSynced;  // inode and size at each fsync

void NoteFsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(gSyncedMutex);
    gSynced.emplace_back(st.st_ino, st.st_size);
}

// When the front end hears of an end, the ledger's file holds its record,
// numbered as the end says, and the file was flushed to the disk with it.
TEST(DeviceRunner, EachRecordIsOnTheDiskBeforeItsEndIsTold) {
    Rig rig(kUpToDate + ",port=1,serial=A;" + kKind2 + ",port=2,serial=B,fail=5:5;" + kUpToDate +
            ",port=3,serial=C,at=300");
    const std::string ledger = rig.Path("ledger.jsonl");
    {
        std::lock_guard lock(gSyncedMutex);
        gSynced.clear();
    }
    gOnFsync = NoteFsync;
    std::vector<std::string> problems;
    rig.ends.onEnded = [&](const DeviceEnd& end) {
        const std::vector<std::string> lines = LinesOf(ledger);
        if (!end.record.written || lines.size() != end.record.seq) {
            problems.push_back(end.serial + ": the file holds " + std::to_string(lines.size()) + " records");
            return;
        }
        if (lines.back().find("\"serial\":\"" + end.serial + "\"") == std::string::npos) {
            problems.push_back(end.serial + ": the last line is another's: " + lines.back());
        }
        struct stat st {};
        ::stat(ledger.c_str(), &st);
        const std::pair<ino_t, off_t> now(st.st_ino, st.st_size);
        std::lock_guard lock(gSyncedMutex);
        if (std::find(gSynced.begin(), gSynced.end(), now) == gSynced.end()) {
            problems.push_back(end.serial + ": its record was not flushed before its end was told");
        }
    };
    RunnerOptions options;
    options.settings.name = "line-1";
    options.settings.rebootTimeoutSeconds = 5;
    rig.Make(options, "ledger.jsonl");
    rig.RunUntil([&] { return rig.runner->Tally().ended == 3; });
    gOnFsync = nullptr;
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(LinesOf(ledger).size(), 3u);
}

// A ledger that can take no more once a device was taken (here a file size
// limit, as a disk that another program fills): the record that could not be
// written is kept whole, numbered as the next one would have been; the
// runner takes no new device and ends once the running ones have.
TEST(DeviceRunner, ALedgerThatCannotBeWrittenTakesNoNewDevice) {
    Rig rig(kUpToDate + ",port=1,serial=A;" + kUpToDate + ",port=2,serial=B,at=1000;" + kUpToDate +
            ",port=3,serial=C,at=2500");
    const std::string ledger = rig.Path("ledger.jsonl");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // B is taken with its record's room checked; then the file may grow no more.
    rig.ends.onArrived = [&](const SurveyedDevice& device) {
        if (device.serial != "B") return;
        struct stat st {};
        ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
        struct rlimit full = before;
        full.rlim_cur = static_cast<rlim_t>(st.st_size);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    };
    RunnerOptions options;
    options.settings.name = "line-2";
    rig.Make(options, "ledger.jsonl");
    rig.runner->Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!rig.runner->Ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool endedAlone = rig.runner->Ended();
    rig.runner->Stop(StopLevel::Now);
    rig.runner->Join();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(endedAlone) << "a ledger that cannot be written ends the station";
    const std::vector<DeviceEnd> ends = rig.ends.Copy();
    ASSERT_EQ(ends.size(), 2u) << "C arrived after the ledger broke and is not taken";
    EXPECT_TRUE(ends[0].record.written);
    EXPECT_EQ(ends[0].record.seq, 1u);
    EXPECT_FALSE(ends[1].record.written);
    EXPECT_FALSE(ends[1].record.brokeWith.empty());
    EXPECT_NE(ends[1].record.unwritten.find("\"seq\":2"), std::string::npos) << ends[1].record.unwritten;
    EXPECT_NE(ends[1].record.unwritten.find("\"serial\":\"B\""), std::string::npos) << ends[1].record.unwritten;
    const RunTally tally = rig.runner->Tally();
    EXPECT_TRUE(tally.ledgerBroken);
    EXPECT_EQ(tally.ledgerRecords, 1u);
    EXPECT_EQ(tally.unwritten, 1u);
    EXPECT_EQ(LinesOf(ledger).size(), 1u);
}
#endif

}  // namespace
}  // namespace tolv::test
