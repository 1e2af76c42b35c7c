// Firmware downloads on simulated devices, in virtual time: the button is
// pressed, the blocks go out on the 10 ms tick, and either the device
// restarts with the new release or the window shows what went wrong.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_rig.h"
#include "update/catalog.h"

namespace tolv::test {
namespace {

struct Outcome {
    const char* name;
    const char* scenario;
    const char* message;  // nullptr: the update succeeds
    int writeBlocks;      // write blocks the device received
    int commits;
    int finishes;
    std::uint32_t acknowledged;  // write blocks whose reply said programmed
};

const Outcome kOutcomes[] = {
    // Complete updates, one per kind.
    {"kind 3", "rel=0x0137", nullptr, 896, 1, 1, 896},
    {"kind 3 at the top of its window", "rel=0x0143,block=7", nullptr, 4096, 1, 1, 4096},
    {"kind 2", "pid=0x1001,class=none,rel=0x0203", nullptr, 187, 1, 1, 187},
    {"kind 18, 35-byte blocks", "pid=0x1002,class=none,rel=0x0204,block=35", nullptr, 171, 1, 1, 171},
    {"kind 18 by product 0x1023", "pid=0x1023,class=0x02,rel=0x0203,block=1", nullptr, 5964, 1, 1, 5964},
    {"image exactly as large as allowed", "pid=0x1001,class=none,rel=0x0203,max=5964", nullptr, 187, 1, 1, 187},
    // Refused before the first block.
    {"one byte too large", "max=28671", "File size mismatch, Device reports 28671 file length, aborting download", 0, 0,
     0, 0},
    {"kind 2 one byte too large", "pid=0x1001,class=none,rel=0x0203,max=5963",
     "File size mismatch, Device reports 5963 file length, aborting download", 0, 0, 0, 0},
    {"no info", "info=none", "Unable to Get Info", 0, 0, 0, 0},
    {"block size 0", "block=0", "Block size failure, Device reports 0 block size, aborting download", 0, 0, 0, 0},
    {"block size 36", "block=36", "Block size failure, Device reports 36 block size, aborting download", 0, 0, 0, 0},
    {"block size past one byte", "pid=0x1001,class=none,rel=0x0203,block=288",
     "Block size failure, Device reports 288 block size, aborting download", 0, 0, 0, 0},
    {"kind 3 image not whole blocks", "block=35",
     "Block size mismatch, Device reports 35 block size, aborting download", 0, 0, 0, 0},
    // Refused by the device along the way.
    {"programming failure", "fail=5:5", "Programming failure, Device reports 5 error", 5, 0, 0, 4},
    {"status taken as signed", "fail=1:0xFF", "Programming failure, Device reports -1 error", 1, 0, 0, 0},
    {"no echo", "echo=3:0", "Response failure, Device reports 0 response", 3, 0, 0, 2},
    {"echo taken as signed", "echo=2:0x80", "Response failure, Device reports -128 response", 2, 0, 0, 1},
    {"commit refused", "fail=commit:7", "Programming failure, Device reports 7 error", 896, 1, 0, 896},
    {"commit not echoed", "pid=0x1001,class=none,rel=0x0203,echo=commit:1",
     "Response failure, Device reports 1 response", 187, 1, 0, 187},
    // Gone mid-way: the failed Get leaves the request, whose status byte is
    // the block length.
    {"unplugged", "unplug=10", "Programming failure, Device reports 32 error", 10, 0, 0, 9},
    {"unplugged, 20-byte blocks", "pid=0x1001,class=none,rel=0x0203,block=20,unplug=1",
     "Programming failure, Device reports 20 error", 1, 0, 0, 0},
    // A Set the platform refused never reached the device; whatever a Get
    // would read then is the reply to the block before, so the request's own
    // bytes are judged. No image with a hole is ever committed.
    {"block Set fails", "setfail=5", "Programming failure, Device reports 32 error", 4, 0, 0, 4},
    {"second block Set fails", "pid=0x1001,class=none,rel=0x0203,block=20,setfail=2",
     "Programming failure, Device reports 20 error", 1, 0, 0, 1},
    {"kind 3 commit Set fails", "setfail=commit", "Programming failure, Device reports 32 error", 896, 0, 0, 896},
    {"kind 2 commit Set fails", "pid=0x1001,class=none,rel=0x0203,setfail=commit",
     "Response failure, Device reports 0 response", 187, 0, 0, 187},
    {"info Set fails", "setfail=info", "Unable to Get Info", 0, 0, 0, 0},
    // The device took the block but its reply was lost.
    {"block Get fails", "getfail=5", "Programming failure, Device reports 32 error", 5, 0, 0, 4},
    {"kind 18 commit Get fails", "pid=0x1002,class=none,rel=0x0203,getfail=commit",
     "Response failure, Device reports 0 response", 187, 1, 0, 187},
};

class DownloadOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(DownloadOutcome, EndsAsTheDeviceDecides) {
    const Outcome& c = GetParam();
    Rig rig(c.scenario);
    rig.Open();
    ASSERT_EQ(rig.StateLine(), kTextReadyToUpdate);
    const std::string readyLine = rig.DeviceLine();
    ASSERT_TRUE(rig.PressUpdate());
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    ASSERT_TRUE(rig.RunDownload());

    const sim::DeviceRecord device = rig.sim->Record(0);
    EXPECT_EQ(device.writeBlocks, c.writeBlocks);
    EXPECT_EQ(device.commits, c.commits);
    EXPECT_EQ(device.finishes, c.finishes);
    EXPECT_TRUE(rig.dialog->Download().imageCopy.empty()) << "the image copy outlived its download";

    // What the download says it sent is what the device received.
    const DownloadReport& report = rig.dialog->Download().report;
    EXPECT_TRUE(report.began);
    EXPECT_TRUE(report.ended);
    EXPECT_EQ(report.failure, c.message == nullptr ? "" : c.message);
    EXPECT_EQ(report.blocksAcknowledged, c.acknowledged);
    EXPECT_EQ(report.blockWritten, device.writeBlocks > 0);
    EXPECT_EQ(report.commitSent, device.commits > 0);
    EXPECT_EQ(report.finishSent, device.finishes > 0);
    const std::uint32_t total = rig.dialog->Download().total;
    const auto blockSize = static_cast<std::uint32_t>(rig.dialog->Download().blockSize);
    std::uint32_t bytes = 0;
    for (const std::uint32_t offset : device.offsets) bytes += std::min(blockSize, total - std::min(offset, total));
    EXPECT_EQ(report.bytesSent, bytes);
    if (c.message == nullptr) {
        EXPECT_EQ(report.bytesSent, total);
    }

    if (c.message == nullptr) {
        EXPECT_TRUE(rig.host.Messages().empty()) << rig.host.Messages().front();
        // The window shows no completion of its own: it keeps downloading
        // until the device goes away.
        EXPECT_EQ(rig.StateLine(), kTextDownloading);
        EXPECT_EQ(rig.host.Progress(), 100);
        EXPECT_EQ(rig.dialog->Download().state, DownloadState::Sending);
        // A tick already queued when the timer stopped sends nothing: no
        // block past the image, no second commit or finish.
        rig.dialog->OnTimer(DOWNLOAD_TIMER_ID);
        EXPECT_TRUE(rig.host.Messages().empty());
        EXPECT_EQ(rig.sim->Record(0).writeBlocks, c.writeBlocks);
        EXPECT_EQ(rig.sim->Record(0).commits, c.commits);
        EXPECT_EQ(rig.sim->Record(0).finishes, c.finishes);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 1'000));
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
        const CatalogRow* row = FindCatalogRow(rig.dialog->Download().deviceKind);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(rig.dialog->Hid()->connection.releaseNumber, row->upToDate);
        EXPECT_EQ(rig.StateLine(), kTextUpToDate);
        EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
        return;
    }

    ASSERT_EQ(rig.host.Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.dialog->Download().state, DownloadState::Idle);
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    EXPECT_EQ(rig.StateLine(), c.writeBlocks == 0 ? kTextReadyToUpdate : kTextDownloading);
    // A stray tick after the end does nothing.
    rig.dialog->OnTimer(DOWNLOAD_TIMER_ID);
    EXPECT_EQ(rig.sim->Record(0).writeBlocks, c.writeBlocks);
    // The device keeps its old firmware and the button stays off until the
    // device has been found again.
    if (!rig.RunUntil([&] { return rig.Waiting(); }, 0)) rig.sim->Unplug(0);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 1'000));
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
    EXPECT_EQ(rig.DeviceLine(), readyLine);
    EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
    EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DownloadOutcome, ::testing::ValuesIn(kOutcomes), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
    return name;
});

TEST(DownloadTest, BlocksWalkTheImageAndTheLastOneIsPaddedWithZeros) {
    // Notes every write-block report the device is sent.
    class Recorder final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
            if (n == 40 && d[1] == 0x02) blocks.emplace_back(d, d + n);
            return inner_.SetFeature(h, d, n);
        }
        std::vector<std::vector<std::uint8_t>> blocks;
    };
    Recorder* recorder = nullptr;
    Rig rig("pid=0x1001,class=none,rel=0x0203", [&](HidPlatform& inner) {
        auto r = std::make_unique<Recorder>(inner);
        recorder = r.get();
        return r;
    });
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    ASSERT_TRUE(rig.host.Messages().empty());

    const auto image = FindFirmwareImage(kKind2);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(recorder->blocks.size(), 188u);  // 187 blocks and the commit
    for (std::size_t i = 0; i < 187; ++i) {
        const auto& r = recorder->blocks[i];
        const std::size_t offset = i * 32;
        ASSERT_EQ(r[2], 32) << "block " << i;
        ASSERT_EQ(r[3] | (r[4] << 8), static_cast<int>(offset)) << "block " << i;
        const std::size_t n = std::min<std::size_t>(32, image->size() - offset);
        ASSERT_TRUE(std::equal(r.begin() + 5, r.begin() + 5 + n, image->begin() + offset)) << "block " << i;
        ASSERT_TRUE(std::all_of(r.begin() + 5 + n, r.end(), [](auto b) { return b == 0; })) << "block " << i;
    }
    EXPECT_EQ(recorder->blocks[186][3] | (recorder->blocks[186][4] << 8), 5952);
    const auto& commit = recorder->blocks[187];
    EXPECT_EQ((std::vector<std::uint8_t>(commit.begin(), commit.begin() + 5)),
              (std::vector<std::uint8_t>{0, 0x02, 0, 0, 0}));
}

TEST(DownloadTest, KindThreeCommitCarriesTheBlockSize) {
    Rig rig("block=16");
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    const sim::DeviceRecord device = rig.sim->Record(0);
    EXPECT_EQ(device.writeBlocks, 1792);
    EXPECT_EQ(device.lastCommitByte2, 16);
    EXPECT_EQ(device.finishes, 1);
}

// Notes each position of the bar with the blocks the device had then.
class ProgressLog final : public EventLoopHost::Observer {
public:
    explicit ProgressLog(const sim::SimulatedPlatform& sim) : sim_(sim) {}
    void ProgressChanged(int position) override { log.emplace_back(sim_.Record(0).writeBlocks, position); }
    std::vector<std::pair<int, int>> log;  // blocks received, position

private:
    const sim::SimulatedPlatform& sim_;
};

TEST(DownloadTest, ProgressHitsHundredOnlyAtTheLastBlock) {
    Rig rig("pid=0x1002,class=none,rel=0x0203");
    ProgressLog progress(*rig.sim);
    rig.host.SetObserver(&progress);
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    rig.host.SetObserver(nullptr);
    // The bar moves between a block's Set and its Get, so the device has the
    // block already when the bar shows it.
    ASSERT_FALSE(progress.log.empty());
    EXPECT_EQ(progress.log.back(), (std::pair<int, int>{187, 100}));
    for (std::size_t i = 0; i + 1 < progress.log.size(); ++i) {
        EXPECT_LT(progress.log[i].second, progress.log[i + 1].second) << "at block " << progress.log[i].first;
    }
}

TEST(DownloadTest, ProgressIsNotResetByANewStart) {
    Rig rig("pid=0x1001,class=none,rel=0x0203,fail=100:5");
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    // 100 blocks of 32 out of 5,964 bytes, truncated.
    EXPECT_EQ(rig.host.Progress(), 3200 * 100 / 5964);

    const int before = rig.host.Progress();
    rig.sim->Unplug(0);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected() && rig.host.Enabled(IDC_UPDATE_FW); }, 2'000));
    ASSERT_TRUE(rig.PressUpdate());
    EXPECT_EQ(rig.host.Progress(), before);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Progress() != before; }, 100));
    EXPECT_EQ(rig.host.Progress(), 32 * 100 / 5964);
}

TEST(DownloadTest, FailedCommitGetIsNeverASuccess) {
    // The device takes the commit and then drops off the bus before it can
    // answer: the request's own bytes (echo 0x02, status 0 for kinds 2 and
    // 18) are all that is left in the buffer.
    class CommitGetFails final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
            if (n == 40 && d[1] == 0x02 && ++writes == 188) failNextGet = true;
            return inner_.SetFeature(h, d, n);
        }
        bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
            if (failNextGet) {
                failNextGet = false;
                return false;
            }
            return inner_.GetFeature(h, d, n);
        }
        int writes = 0;
        bool failNextGet = false;
    };
    Rig rig("pid=0x1001,class=none,rel=0x0203",
            [](HidPlatform& inner) { return std::make_unique<CommitGetFails>(inner); });
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    EXPECT_EQ(rig.host.Messages(), std::vector<std::string>{"Response failure, Device reports 0 response"});
    EXPECT_EQ(rig.sim->Record(0).finishes, 0);
}

TEST(DownloadTest, UnpluggedMidDownloadGoesBackToWaitingAndComesBackUnchanged) {
    Rig rig("rel=0x0140,unplug=40,reboot=300");
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    EXPECT_EQ(rig.host.Messages(), std::vector<std::string>{"Programming failure, Device reports 32 error"});
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 100));
    EXPECT_EQ(rig.dialog->Hid()->connection.controlHandle, kNoHandle);
    EXPECT_EQ(rig.dialog->Hid()->connection.readHandle, kNoHandle);
    EXPECT_EQ(rig.sim->OpenHandleCount(), 0u);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 1'000));
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  1.40");
    EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
}

}  // namespace
}  // namespace tolv::test
