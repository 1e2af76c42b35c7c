/*
 * Checks a simulated HID platform through its own calls: a scenario text and a small fake firmware
 * go in, and listings, replies, errors and per-device records are compared with what is expected.
 * The SimDevice fixture owns a virtual clock and the platform that takes its time from it, so a
 * test calls Start first, opens handles, exchanges 40-byte feature reports and moves the clock by
 * hand to reach a reply or a reboot. Tables of cases run through parameterised fixtures built on
 * it. Real threads and real waiting come in where a Read has to block; there the test waits until
 * the reader is inside Read before it acts.
 */
#include "device/simulated/simulated_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolv::sim {
namespace {

constexpr std::uint16_t kVendor = 0xF055;
// The two releases must differ: the release listed after an update then also shows which kind the
// device took itself for.
constexpr std::uint16_t kKind3UpToDate = 0x0144;
constexpr std::uint16_t kOtherUpToDate = 0x0205;
// One device with every default (empty text would mean no device at all).
constexpr const char* kPlain = "usage=0";

using Report = std::array<std::uint8_t, 40>;

// Small stand-ins for the real images: three whole 32-byte blocks for kind 3,
// and for kind 18 an image whose last block is partial. Kind 2 has none.
std::vector<std::uint8_t> MakeImage(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> image(size);
    // The step of 7 makes the 32-byte blocks differ from one another, so data stored at a wrong
    // offset cannot pass for the right data. With seed 0x11 the blocks of the 96-byte image start
    // with 0x11, 0xF1 and 0xD1.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(seed + i * 7);
    return image;
}
// The images live at namespace scope because the firmware model hands out spans into them and
// UpdateCase keeps pointers to them; neither owns the bytes.
const std::vector<std::uint8_t> kImage3 = MakeImage(96, 0x11);
const std::vector<std::uint8_t> kImage18 = MakeImage(70, 0x5A);

FirmwareModel FakeFirmware() {
    FirmwareModel model;
    // A kind without an image gives nullopt, which is a different answer from an empty image: a
    // device of such a kind keeps its release whatever is sent to it.
    model.imageFor = [](int kind) -> std::optional<std::span<const std::uint8_t>> {
        if (kind == 3) return std::span<const std::uint8_t>(kImage3);
        if (kind == 18) return std::span<const std::uint8_t>(kImage18);
        return std::nullopt;
    };
    model.upToDateRelease = [](int kind) { return kind == 3 ? kKind3UpToDate : kOtherUpToDate; };
    return model;
}

// A bad scenario text fails the test here with the parser's message. The empty scenario returned
// then lets the test run on instead of reading an empty optional; ASSERT_* cannot be used because
// the function returns a value.
Scenario Parse(const std::string& text) {
    ScenarioResult r = ParseScenario(text, kVendor);
    if (!r.scenario) {
        ADD_FAILURE() << "scenario '" << text << "': " << r.error;
        return {};
    }
    return *r.scenario;
}

// Byte 0 stays 0 as the report ID and the offset goes low byte first: 0x0123 becomes 0x23 in byte
// 3 and 0x01 in byte 4. What is not set here stays zero.
Report Request(std::uint8_t command, std::uint8_t byte2 = 0, std::uint16_t offset = 0) {
    Report r{};
    r[1] = command;
    r[2] = byte2;
    r[3] = static_cast<std::uint8_t>(offset & 0xFF);
    r[4] = static_cast<std::uint8_t>(offset >> 8);
    return r;
}

// A write block as the tool builds it: the full block size in byte 2 even
// when the image ends inside the block.
Report Block(const std::vector<std::uint8_t>& image, std::uint8_t blockSize, std::uint16_t offset) {
    Report r = Request(0x02, blockSize, offset);
    // Stops at the block size, the end of the image or the end of the report, whichever comes
    // first. For the 70-byte image at offset 64 just 6 bytes are copied, to bytes 5-10, and the
    // rest of the block stays zero.
    for (std::size_t i = 0; i < blockSize && offset + i < image.size() && 5 + i < r.size(); ++i) {
        r[5 + i] = image[offset + i];
    }
    return r;
}

class SimDevice : public ::testing::Test {
protected:
    // Has to come before any other helper, since platform_ is null until then.
    void Start(const std::string& text) {
        platform_ = std::make_unique<SimulatedPlatform>(Parse(text), clock_, FakeFirmware());
    }

    // The index is the number in the path, not the device's place in the scenario; after several
    // devices restart the two can differ. A failed open is reported but the handle is still
    // returned, so the caller goes on.
    HidHandle OpenOk(std::size_t index = 0) {
        const HidHandle h = platform_->Open("sim:" + std::to_string(index));
        EXPECT_TRUE(IsOpenHandle(h)) << "sim:" << index << ": " << platform_->LastError().text;
        return h;
    }

    // Set and Get pass the whole 40-byte report. Tests that need a wrong length call the platform
    // directly.
    bool Set(HidHandle h, const Report& r) { return platform_->SetFeature(h, r.data(), r.size()); }
    bool Get(HidHandle h, Report& r) { return platform_->GetFeature(h, r.data(), r.size()); }

    // Set, then Get into the same buffer without a pause, as the download does.
    Report Exchange(HidHandle h, Report r) {
        // The report is taken by value, so the reply overwrites this copy and the caller can still
        // compare it with the request it sent.
        EXPECT_TRUE(Set(h, r));
        EXPECT_TRUE(Get(h, r));
        return r;
    }

    // Gives one entry per listed interface, in listing order, so a device with two interfaces
    // shows its release twice. An empty result means that nothing is plugged in at the clock's
    // present time.
    std::vector<std::uint16_t> ListedReleases() {
        std::vector<std::uint16_t> releases;
        for (const HidInterfaceInfo& info : platform_->ListInterfaces()) {
            releases.push_back(info.versionNumber.value_or(0));
        }
        return releases;
    }

    // Declared before the platform so that it is destroyed after it: the platform goes on asking
    // this clock for the time.
    VirtualClock clock_;
    std::unique_ptr<SimulatedPlatform> platform_;
};

// --- answers to identify, get-info and unknown commands -------------------

struct AnswerCase {
    const char* scenario;
    std::uint8_t command;
    // Virtual time between the Set and the Get; rows one millisecond apart pin the moment at which
    // a reply becomes ready.
    std::uint32_t waitMs;
    // Expected bytes 1-8 of the reply. Byte 0 and bytes 9-39 are checked to be zero in every case.
    std::array<std::uint8_t, 8> bytes1to8;
};

class SimAnswers : public SimDevice, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SimAnswers, ReplyAfterPause) {
    const AnswerCase& c = GetParam();
    Start(c.scenario);
    const HidHandle h = OpenOk();
    ASSERT_TRUE(Set(h, Request(c.command)));
    clock_.SleepMs(c.waitMs);
    Report reply;
    reply.fill(0xEE);  // every byte must come from the device
    // Byte 0 is an input to Get, the report ID. Left at 0xEE the call would be refused as a
    // violation instead of answered.
    reply[0] = 0;
    ASSERT_TRUE(Get(h, reply));
    EXPECT_EQ(reply[0], 0);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(reply[1 + i], c.bytes1to8[i]) << "byte " << i + 1;
    EXPECT_TRUE(std::all_of(reply.begin() + 9, reply.end(), [](std::uint8_t b) { return b == 0; }));
}

// The pairs 49/50 ms and 99/100 ms show that a reply appears exactly on its millisecond. Before
// that the Get still succeeds, with zeros, so a caller has to look at the echoed command in byte 1
// to tell an answer from a busy device.
INSTANTIATE_TEST_SUITE_P(Cases, SimAnswers,
                         ::testing::Values(
                             // identify: class code after 50 ms, a busy (empty) report before
                             AnswerCase{kPlain, 0x08, 50, {0x08, 3, 0, 0, 0, 0, 0, 0}},
                             AnswerCase{kPlain, 0x08, 49, {0, 0, 0, 0, 0, 0, 0, 0}},
                             AnswerCase{"class=2", 0x08, 50, {0x08, 2, 0, 0, 0, 0, 0, 0}},
                             AnswerCase{"class=none", 0x08, 50, {0, 0, 0, 0, 0, 0, 0, 0}},
                             // get-info: largest length and block size, little-endian, after 100 ms
                             AnswerCase{kPlain, 0x01, 100, {0x01, 0, 0, 0, 0x00, 0x70, 32, 0}},
                             AnswerCase{"max=0x1234,block=0x0123", 0x01, 100, {0x01, 0, 0, 0, 0x34, 0x12, 0x23, 0x01}},
                             AnswerCase{kPlain, 0x01, 99, {0, 0, 0, 0, 0, 0, 0, 0}},
                             AnswerCase{"info=none", 0x01, 500, {0, 0, 0, 0, 0, 0, 0, 0}},
                             // a command the device does not know is not echoed
                             AnswerCase{kPlain, 0x05, 0, {0, 0, 0, 0, 0, 0, 0, 0}}));

TEST_F(SimDevice, GetBeforeAnySetAnswersZeros) {
    Start(kPlain);
    const HidHandle h = OpenOk();
    Report reply;
    reply.fill(0xEE);
    reply[0] = 0;
    ASSERT_TRUE(Get(h, reply));
    EXPECT_EQ(reply, Report{});
}

// --- write blocks, faults and the commit ----------------------------------

TEST_F(SimDevice, WriteBlockRepliesAndCommitDetection) {
    // Faults are numbered by write-block exchange, counting from 1 and including resent blocks:
    // the second one answers status 5 in byte 2, the third echoes 0x7F in byte 1. The commit is
    // addressed by name, not by number.
    Start("max=96, fail=2:5, echo=3:0x7F, fail=commit:9");
    const HidHandle h = OpenOk();
    struct Step {
        Report request;
        std::uint8_t byte1;
        std::uint8_t byte2;
    };
    // Each row holds the request and the bytes 1 and 2 expected back. The order matters, because
    // the same offset 0 is a block in the first two rows and the commit in the last.
    const Step steps[] = {
        {Block(kImage3, 32, 0), 0x02, 0},   // offset 0 first: a block, not a commit
        {Block(kImage3, 32, 0), 0x02, 5},   // resent before any later block: still a block
        {Block(kImage3, 32, 32), 0x7F, 0},  // exchange 3 echoes the injected byte
        {Block(kImage3, 32, 64), 0x02, 0}, {Request(0x02, 32, 0), 0x02, 9},  // offset 0 after offset 32: the commit
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Report reply = Exchange(h, steps[i].request);
        EXPECT_EQ(reply[0], 0) << "step " << i;
        EXPECT_EQ(reply[1], steps[i].byte1) << "step " << i;
        EXPECT_EQ(reply[2], steps[i].byte2) << "step " << i;
        EXPECT_TRUE(std::equal(reply.begin() + 3, reply.end(), steps[i].request.begin() + 3))
            << "step " << i << ": bytes 3-39 must come back as sent";
    }
    // The commit is kept out of writeBlocks and offsets, while blocks answered with a fault are
    // counted in both. lastCommitByte2 is the 32 that was sent, not the status 9 that came back.
    const DeviceRecord record = platform_->Record(0);
    EXPECT_EQ(record.writeBlocks, 4);
    EXPECT_EQ(record.commits, 1);
    EXPECT_EQ(record.lastCommitByte2, 32);
    EXPECT_EQ(record.offsets, (std::vector<std::uint32_t>{0, 0, 32, 64}));
}

// --- a whole update: blocks, commit, finish, reboot -----------------------

struct UpdateCase {
    // The last four members default to an undisturbed download, so a row spells out just the step
    // it disturbs.
    const char* name;
    const char* scenario;
    const std::vector<std::uint8_t>* image;  // what the tool sends
    std::uint8_t commitByte;
    std::uint16_t releaseAfter;
    // Index of a 32-byte block that is not sent; 1 leaves out offsets 32-63.
    std::optional<std::size_t> skipBlock = std::nullopt;
    // Index of an image byte that is changed before sending; 40 lies in the second block.
    std::optional<std::size_t> corruptAt = std::nullopt;
    bool commit = true;
    bool blockAfterCommit = false;
};

class SimUpdate : public SimDevice, public ::testing::WithParamInterface<UpdateCase> {};

// Sends an image as a download would, optionally spoiled in one way, and judges it by the release
// the device lists after its reboot. The replies to the blocks are not checked here.
TEST_P(SimUpdate, ReleaseAfterReboot) {
    const UpdateCase& c = GetParam();
    Start(c.scenario);
    const HidHandle h = OpenOk();
    std::vector<std::uint8_t> image = *c.image;
    // Flipping all eight bits guarantees a different value, whatever the image holds at that
    // place.
    if (c.corruptAt) image[*c.corruptAt] ^= 0xFF;

    constexpr std::uint8_t kBlock = 32;
    Report last{};
    // Rounds up to whole blocks: 96 and 70 bytes both take three, at offsets 0, 32 and 64.
    for (std::size_t i = 0; i * kBlock < image.size(); ++i) {
        // An empty optional compares unequal to any index, so without a skipBlock nothing is left
        // out.
        if (c.skipBlock == i) continue;
        last = Exchange(h, Block(image, kBlock, static_cast<std::uint16_t>(i * kBlock)));
    }
    if (c.commit) {
        // Built on the last reply, so bytes 5-39 still carry the data of the block before. Just
        // the command, byte 2 and the offset are set again; the command too, because a reply may
        // echo something else.
        Report commit = last;
        commit[1] = 0x02;
        commit[2] = c.commitByte;
        commit[3] = commit[4] = 0;
        last = Exchange(h, commit);
    }
    // Resends the second block with its correct data, and even that undoes an otherwise complete
    // update.
    if (c.blockAfterCommit) last = Exchange(h, Block(image, kBlock, kBlock));

    Report finish = last;
    finish[1] = 0xFF;
    finish[2] = finish[3] = finish[4] = 0;
    clock_.SleepMs(400);
    // The finish command succeeds and takes the device away at once, so the Get that follows has
    // nobody to answer it.
    ASSERT_TRUE(Set(h, finish));
    clock_.SleepMs(100);
    EXPECT_FALSE(Get(h, finish));

    clock_.SleepMs(400);  // 500 ms after the finish: back
    // Compares the whole list, so this also fails if the device is not back yet.
    EXPECT_EQ(ListedReleases(), std::vector<std::uint16_t>{c.releaseAfter}) << c.name;
    const DeviceRecord record = platform_->Record(0);
    EXPECT_EQ(record.finishes, 1);
    // One return after a reboot. The count goes up whether or not the update took effect.
    EXPECT_EQ(record.incarnation, 1);
    EXPECT_EQ(record.currentRelease, c.releaseAfter);
}

// 0x0137 is the release of a device whose scenario sets none, so the rows that expect it, or the
// 0x0203 they set themselves, expect the download to change nothing. Commit byte 32 completes kind
// 3 and 0 completes kind 18; swapped, each leaves the old release in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimUpdate,
    ::testing::Values(
        UpdateCase{"complete kind 3", "max=96", &kImage3, 32, kKind3UpToDate},
        UpdateCase{"after overrides", "max=96,after=0x0150", &kImage3, 32, 0x0150},
        UpdateCase{"class 3 beats pid 0x1001", "pid=0x1001,max=96", &kImage3, 32, kKind3UpToDate},
        UpdateCase{"missing block", "max=96", &kImage3, 32, 0x0137, 1},
        UpdateCase{"corrupt byte", "max=96", &kImage3, 32, 0x0137, std::nullopt, 40},
        UpdateCase{"commit byte 0 on kind 3", "max=96", &kImage3, 0, 0x0137},
        UpdateCase{"commit answered with a status", "max=96,fail=commit:1", &kImage3, 32, 0x0137},
        UpdateCase{"commit answered with another echo", "max=96,echo=commit:3", &kImage3, 32, 0x0137},
        UpdateCase{"no commit", "max=96", &kImage3, 32, 0x0137, std::nullopt, std::nullopt, false},
        UpdateCase{"block after the commit", "max=96", &kImage3, 32, 0x0137, std::nullopt, std::nullopt, true, true},
        UpdateCase{"image larger than the flash", "max=64", &kImage3, 32, 0x0137},
        UpdateCase{"kind 18, partial last block", "class=none,rel=0x0203,max=96", &kImage18, 0, kOtherUpToDate},
        UpdateCase{"kind 18 with the kind-3 commit byte", "class=none,rel=0x0203,max=96", &kImage18, 32, 0x0203},
        UpdateCase{"kind 2 has no image", "class=none,pid=0x1001,rel=0x0203,max=96", &kImage18, 0, 0x0203}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) {
        // GoogleTest accepts no spaces or punctuation in the names of cases, so "missing block"
        // becomes "missing_block". Two names that differ just in such characters would clash.
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

TEST_F(SimDevice, AbsentForRebootThenBackWithFreshHandlesOnly) {
    Start("reboot=700");
    const HidHandle old = OpenOk();
    // The reboot is counted from the finish: sent at 1000 with reboot=700, the device is still
    // away at 1699 and listed at 1700.
    clock_.AdvanceTo(1000);
    ASSERT_TRUE(Set(old, Request(0xFF)));

    Report buffer = Request(0xFF);
    EXPECT_FALSE(Get(old, buffer));
    // A handle that was open when the device left reports DeviceGone; opening the path of an
    // absent device reports NotFound.
    EXPECT_EQ(platform_->LastError().kind, ErrorKind::DeviceGone);
    EXPECT_EQ(buffer, Request(0xFF)) << "a failed Get leaves the buffer alone";
    EXPECT_EQ(platform_->Open("sim:0"), kFailedOpen);
    EXPECT_EQ(platform_->LastError().kind, ErrorKind::NotFound);

    clock_.AdvanceTo(1699);
    EXPECT_TRUE(platform_->ListInterfaces().empty());
    clock_.AdvanceTo(1700);
    EXPECT_EQ(ListedReleases(), std::vector<std::uint16_t>{0x0137});

    HidAttributes attributes;
    EXPECT_FALSE(platform_->GetAttributes(old, attributes)) << "old handles stay dead";
    EXPECT_FALSE(Set(old, Request(0x08)));
    EXPECT_TRUE(platform_->ReadWouldFail(old));

    const HidHandle fresh = OpenOk();
    // A larger number shows that the old handle's value was not handed out again, so stale handles
    // cannot reach the returned device.
    EXPECT_GT(fresh, old);
    EXPECT_FALSE(platform_->ReadWouldFail(fresh));
    EXPECT_TRUE(platform_->GetAttributes(fresh, attributes));
    EXPECT_EQ(platform_->Record(0).incarnation, 1);
    EXPECT_EQ(platform_->OpenHandleCount(), 2u) << "the dead handle is open until closed";
}

TEST_F(SimDevice, NewIncarnationForgetsTheEarlierDownload) {
    // Blocks sent before a reboot do not count toward the next download.
    Start("max=96");
    HidHandle h = OpenOk();
    // These two blocks go to the first incarnation and the one at offset 64 to the second.
    // Together they would make the whole image, so the unchanged release at the end shows that
    // they were not added up.
    for (std::uint16_t offset : {0, 32}) Exchange(h, Block(kImage3, 32, offset));
    platform_->Unplug(0);
    clock_.SleepMs(500);
    h = OpenOk();
    Exchange(h, Block(kImage3, 32, 64));
    const Report commit = Exchange(h, Request(0x02, 32, 0));
    // The record survives the reboot although the download state does not. The commit is
    // recognised, since offset 0 follows offset 64, and is echoed as usual; just the release tells
    // that the image was incomplete.
    EXPECT_EQ(platform_->Record(0).commits, 1);
    EXPECT_EQ(commit[1], 0x02);
    ASSERT_TRUE(Set(h, Request(0xFF)));
    clock_.SleepMs(500);
    EXPECT_EQ(platform_->Record(0).currentRelease, 0x0137);
}

// --- reports that break the 40-byte, report-ID-0 rule ---------------------

struct ViolationCase {
    // True sends the malformed report with SetFeature, false with GetFeature.
    bool set;
    std::size_t length;
    std::uint8_t reportId;
    // A part of the recorded violation's text, so the rest of the wording may change.
    const char* text;
};

class SimViolations : public SimDevice, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(SimViolations, RefusedAndRecorded) {
    const ViolationCase& c = GetParam();
    Start(kPlain);
    const HidHandle h = OpenOk();
    // One byte longer than a report, so that the case with length 41 stays inside the buffer.
    std::array<std::uint8_t, 41> buffer{};
    buffer[0] = c.reportId;
    buffer[1] = 0x08;
    const bool ok =
        c.set ? platform_->SetFeature(h, buffer.data(), c.length) : platform_->GetFeature(h, buffer.data(), c.length);
    EXPECT_FALSE(ok);
    const std::vector<std::string> violations = platform_->Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find(c.text), std::string::npos) << violations[0];

    // A refused identify must not have reached the device.
    clock_.SleepMs(50);
    Report reply{};
    ASSERT_TRUE(Get(h, reply));
    // An identify that had got through would answer 0x08 here, as 50 ms have passed.
    EXPECT_EQ(reply[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimViolations,
                         ::testing::Values(ViolationCase{true, 39, 0, "39 bytes"},
                                           ViolationCase{true, 41, 0, "41 bytes"},
                                           ViolationCase{true, 40, 1, "report ID 1"},
                                           ViolationCase{false, 39, 0, "39 bytes"},
                                           ViolationCase{false, 40, 1, "report ID 1"}));

TEST_F(SimDevice, WellFormedExchangesLeaveNoViolation) {
    Start(kPlain);
    const HidHandle h = OpenOk();
    Exchange(h, Request(0x08));
    EXPECT_TRUE(platform_->Violations().empty());
}

// --- going away under a blocked reader ------------------------------------

// A reader thread blocked in Read, as the connection monitor is.
class BlockedReader {
public:
    // askError = false when the platform may be gone by the time Read returns.
    BlockedReader(SimulatedPlatform& platform, HidHandle h, bool askError = true)
        : thread_([this, &platform, h, askError] {
              std::array<std::uint8_t, 64> buffer{};
              // Start values that a finished read must replace: 99 here and true in result_ would
              // show up if Read left the count alone or never returned.
              std::size_t n = 99;
              result_ = platform.Read(h, buffer.data(), buffer.size(), n);
              if (askError) error_ = platform.LastError().kind;
              bytes_ = n;
              // Set last, so whoever sees true can rely on the results stored before it.
              done_ = true;
          }) {
        // Wait (in real time) until it is inside Read, so what follows tests
        // the wake-up and not a read that fails on entry.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Measured on the steady clock because the virtual clock moves only when it is told to and
        // would never reach a deadline.
        while (platform.BlockedReadCount() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(platform.BlockedReadCount(), 1u);
    }
    // A std::thread destroyed while still joinable ends the program, so the reader is joined here
    // even if the test did not do it.
    ~BlockedReader() { Join(); }
    // A reader that never wakes cannot be joined; say so before hanging so
    // the test's timeout comes with the reason.
    void Join() {
        // Makes a second call harmless: tests join by hand to read the results, and the destructor
        // calls Join again.
        if (!thread_.joinable()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!done_) ADD_FAILURE() << "the reader is still blocked in Read after 5 s";
        thread_.join();
    }
    // May be asked at any time, since the flag is atomic. The other results are plain members
    // written by the reader thread; the tests read them after Join.
    bool Done() const { return done_; }
    bool result() const { return result_; }
    ErrorKind error() const { return error_; }
    std::size_t bytes() const { return bytes_; }

private:
    std::atomic<bool> done_{false};
    bool result_ = true;
    ErrorKind error_ = ErrorKind::None;
    std::size_t bytes_ = 0;
    // Declared last because members are initialised in this order: the thread starts at once and
    // writes to the members above, which must already exist.
    std::thread thread_;
};

TEST_F(SimDevice, UnplugFaultAfterNthBlock) {
    Start("max=96,unplug=2,reboot=300");
    const HidHandle control = OpenOk();
    const HidHandle read = OpenOk();
    // Reads through a handle of its own, so the control handle stays free for the blocks.
    BlockedReader reader(*platform_, read);

    EXPECT_EQ(Exchange(control, Block(kImage3, 32, 0))[1], 0x02);
    EXPECT_FALSE(reader.Done()) << "the first block must not disturb the reader";

    const Report second = Block(kImage3, 32, 32);
    EXPECT_TRUE(Set(control, second)) << "the N-th Set itself succeeds";
    Report buffer = second;
    EXPECT_FALSE(Get(control, buffer));
    EXPECT_EQ(buffer, second) << "the failed Get leaves the request in the buffer";

    reader.Join();
    EXPECT_FALSE(reader.result());
    EXPECT_EQ(reader.error(), ErrorKind::DeviceGone);
    EXPECT_EQ(reader.bytes(), 0u);
    // The block that triggered the fault still counts, although its reply was never fetched.
    EXPECT_EQ(platform_->Record(0).writeBlocks, 2);
    EXPECT_TRUE(platform_->ListInterfaces().empty());

    clock_.SleepMs(300);
    EXPECT_EQ(ListedReleases(), std::vector<std::uint16_t>{0x0137});
    // The device is back and listed, yet handles opened before it left stay unusable.
    EXPECT_TRUE(platform_->ReadWouldFail(control));
    EXPECT_TRUE(platform_->ReadWouldFail(read));
}

enum class Event { Unplug, Finish, CloseReadHandle, WakeRead, DestroyPlatform };

// One way to end a blocked Read, with the error the reader must then find.
struct WakeCase {
    Event event;
    std::optional<ErrorKind> error;  // nullopt: the platform is gone, nobody to ask
};

class SimReadWakes : public SimDevice, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(SimReadWakes, ReaderReturnsFalse) {
    const WakeCase& c = GetParam();
    Start(kPlain);
    const HidHandle control = OpenOk();
    const HidHandle read = OpenOk();
    // After DestroyPlatform there is no object left to ask, so the reader is told to skip
    // LastError.
    BlockedReader reader(*platform_, read, c.error.has_value());
    EXPECT_FALSE(reader.Done());

    switch (c.event) {
        case Event::Unplug: platform_->Unplug(0); break;
        case Event::Finish: ASSERT_TRUE(Set(control, Request(0xFF))); break;
        case Event::CloseReadHandle: platform_->Close(read); break;
        case Event::WakeRead: platform_->WakeRead(read); break;
        case Event::DestroyPlatform:
            // Destroying wakes the reader and waits for it to leave Read; the
            // reader thread touches the platform no more after that.
            platform_.reset();
            break;
    }
    // Waits for the wake-up; if the event did not cause one, this reports it after five seconds.
    reader.Join();
    EXPECT_FALSE(reader.result());
    if (c.error) {
        EXPECT_EQ(reader.error(), *c.error);
    }
    if (c.event == Event::WakeRead) {
        // Woken, the handle stays open and its reads fail at once from now on.
        EXPECT_EQ(platform_->OpenHandleCount(), 2u);
        EXPECT_TRUE(platform_->ReadWouldFail(read));
        std::array<std::uint8_t, 64> buffer{};
        std::size_t n = 0;
        EXPECT_FALSE(platform_->Read(read, buffer.data(), buffer.size(), n));
        EXPECT_EQ(platform_->LastError().kind, ErrorKind::Other);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimReadWakes,
                         ::testing::Values(WakeCase{Event::Unplug, ErrorKind::DeviceGone},
                                           WakeCase{Event::Finish, ErrorKind::DeviceGone},
                                           WakeCase{Event::CloseReadHandle, ErrorKind::BadHandle},
                                           WakeCase{Event::WakeRead, ErrorKind::Other},
                                           WakeCase{Event::DestroyPlatform, std::nullopt}));

TEST_F(SimDevice, ReadOnUnusableHandleFailsAtOnce) {
    Start(kPlain);
    const HidHandle closed = OpenOk();
    platform_->Close(closed);
    const HidHandle dead = OpenOk();
    platform_->Unplug(0);
    // A value that was never handed out, or was closed, is BadHandle; a handle still open whose
    // device has left is DeviceGone. The closed one stays BadHandle although its device is gone as
    // well.
    const struct {
        HidHandle handle;
        ErrorKind error;
    } cases[] = {{kFailedOpen, ErrorKind::BadHandle},
                 {kNoHandle, ErrorKind::BadHandle},
                 {HidHandle{42}, ErrorKind::BadHandle},
                 {closed, ErrorKind::BadHandle},
                 {dead, ErrorKind::DeviceGone}};
    for (const auto& c : cases) {
        std::array<std::uint8_t, 64> buffer{};
        // Starts at 7 so that the zero checked below must have been written by the failing Read.
        std::size_t n = 7;
        EXPECT_FALSE(platform_->Read(c.handle, buffer.data(), buffer.size(), n)) << c.handle;
        EXPECT_EQ(platform_->LastError().kind, c.error) << c.handle;
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(platform_->ReadWouldFail(c.handle)) << c.handle;
    }
}

// --- opening, presence and identity ---------------------------------------

struct OpenCase {
    const char* scenario;
    // The clock is moved here before the open, so a row can stand just before or exactly on a
    // device's arrival.
    std::uint64_t nowMs;
    const char* path;
    ErrorKind error;  // None: the open succeeds
    const char* text;
};

class SimOpen : public SimDevice, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SimOpen, OpensOrSaysWhy) {
    const OpenCase& c = GetParam();
    Start(c.scenario);
    clock_.AdvanceTo(c.nowMs);
    // Opens directly instead of through OpenOk, because a failure is the expected result in
    // several rows.
    const HidHandle h = platform_->Open(c.path);
    if (c.error == ErrorKind::None) {
        EXPECT_TRUE(IsOpenHandle(h));
        return;
    }
    EXPECT_EQ(h, kFailedOpen);
    const SystemError e = platform_->LastError();
    EXPECT_EQ(e.kind, c.error);
    EXPECT_EQ(e.text, c.text);
}

// A semicolon separates devices, so ";" describes two of them with default settings: sim:1 opens
// and sim:2 does not. The path must match to the letter, hence sim:01 is not sim:1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimOpen,
    ::testing::Values(OpenCase{"", 0, "sim:1", ErrorKind::NotFound, "No such file or directory"},
                      OpenCase{";", 0, "sim:1", ErrorKind::None, ""},
                      OpenCase{";", 0, "sim:2", ErrorKind::NotFound, "No such file or directory"},
                      OpenCase{";", 0, "sim:01", ErrorKind::NotFound, "No such file or directory"},
                      OpenCase{"open=fail", 0, "sim:0", ErrorKind::AccessDenied, "Permission denied"},
                      OpenCase{"at=200", 199, "sim:0", ErrorKind::NotFound, "No such file or directory"},
                      OpenCase{"at=200", 200, "sim:0", ErrorKind::None, ""}));

TEST_F(SimDevice, AtDelaysListing) {
    Start("at=200;rel=0x0203");
    EXPECT_EQ(ListedReleases(), std::vector<std::uint16_t>{0x0203});
    // Arrival at exactly 200 ms counts as present. The late device then comes first in the list,
    // by its place in the scenario and not by its time of arrival.
    clock_.AdvanceTo(200);
    EXPECT_EQ(ListedReleases(), (std::vector<std::uint16_t>{0x0137, 0x0203}));
}

// A device pulled out at its time is gone, its handles dead and its reader
// woken; with repeat it is plugged in again at its next time, on its port.
TEST(SimLeave, LeavesAtItsTimeAndIsPluggedInAgain) {
    struct Case {
        const char* scenario;
        std::vector<std::string> serials;  // at 0, 1100, 2100 and 3100 ms; "": none there
    } const cases[] = {
        {"serial=A,leave=500,repeat=3:1000", {"A", "A", "A", ""}},
        {"serial=SN-#,leave=500,repeat=3:1000", {"SN-1", "SN-2", "SN-3", ""}},
        {"serial=B,leave=500", {"B", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        VirtualClock clock;
        SimulatedPlatform platform(Parse(c.scenario), clock, FakeFirmware());
        ASSERT_EQ(platform.ListInterfaces().size(), 1u);
        EXPECT_EQ(platform.ListInterfaces()[0].serial, c.serials[0]);
        const HidHandle h = platform.Open("sim:0");
        ASSERT_TRUE(IsOpenHandle(h));
        std::thread reader([&] {
            std::uint8_t buffer[64];
            std::size_t n = 0;
            EXPECT_FALSE(platform.Read(h, buffer, sizeof buffer, n));
        });
        while (platform.BlockedReadCount() == 0) std::this_thread::yield();
        clock.AdvanceTo(499);
        EXPECT_EQ(platform.ListInterfaces().size(), 1u);
        clock.AdvanceTo(500);
        EXPECT_TRUE(platform.ListInterfaces().empty());
        // Returns only because the departure at 500 ms woke the Read; nothing else here would end
        // it.
        reader.join();
        EXPECT_TRUE(platform.ReadWouldFail(h));
        for (std::size_t k = 1; k < c.serials.size(); ++k) {
            // Looks 100 ms into each period: with repeat=3:1000 the device is there from 0, 1000
            // and 2000 ms for 500 ms each, so 1100 and 2100 find it and 3100 finds nothing. A # in
            // the serial becomes the number of the stay, 1 to 3.
            clock.AdvanceTo(1000 * k + 100);
            const std::vector<HidInterfaceInfo> listed = platform.ListInterfaces();
            if (c.serials[k].empty()) {
                EXPECT_TRUE(listed.empty()) << "time " << k;
                continue;
            }
            ASSERT_EQ(listed.size(), 1u) << "time " << k;
            EXPECT_EQ(listed[0].serial, c.serials[k]);
            // The port stays the same even when the serial changes from one stay to the next.
            EXPECT_EQ(listed[0].location, "port:0");
        }
        platform.Close(h);
    }
}

TEST_F(SimDevice, IdentityListedAndFromHandle) {
    // The listing and the open handle must report the same identity, so the values set here are
    // checked through both.
    Start("vid=0x1234,pid=0x1002,rel=0x0204,usage=5,inlen=65");
    const std::vector<HidInterfaceInfo> list = platform_->ListInterfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "sim:0");
    EXPECT_EQ(list[0].vendorId, std::optional<std::uint16_t>(0x1234));
    EXPECT_EQ(list[0].productId, std::optional<std::uint16_t>(0x1002));
    EXPECT_EQ(list[0].versionNumber, std::optional<std::uint16_t>(0x0204));
    EXPECT_EQ(list[0].usage, std::optional<std::uint16_t>(5));

    const HidHandle h = OpenOk();
    HidAttributes a;
    ASSERT_TRUE(platform_->GetAttributes(h, a));
    EXPECT_EQ(a.vendorId, 0x1234);
    EXPECT_EQ(a.productId, 0x1002);
    EXPECT_EQ(a.versionNumber, 0x0204);
    HidCaps caps;
    ASSERT_TRUE(platform_->GetCaps(h, caps));
    EXPECT_EQ(caps.usage, 5);
    EXPECT_EQ(caps.inputReportByteLength, 65);
    EXPECT_EQ(caps.featureReportByteLength, 40);

    platform_->Close(h);
    platform_->Close(h);  // harmless a second time
    EXPECT_FALSE(platform_->GetAttributes(h, a));
    EXPECT_EQ(platform_->LastError().kind, ErrorKind::BadHandle);
    EXPECT_FALSE(platform_->GetCaps(h, caps));
    EXPECT_EQ(platform_->OpenHandleCount(), 0u);
}

TEST_F(SimDevice, DevicesSayWhereTheyArePluggedInAndTheirSerial) {
    // Without port= a device is on the port numbered by its place, so the second says port:1. The
    // last two entries are interfaces of one device and therefore share port:2.
    Start("port=5,serial=A17;serial=;dev=2;dev=2,usage=1");
    const std::vector<HidInterfaceInfo> list = platform_->ListInterfaces();
    ASSERT_EQ(list.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"port:5", "A17"}, {"port:1", ""}, {"port:2", ""}, {"port:2", ""}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].location, expected[i].first) << i;
        EXPECT_EQ(list[i].serial, expected[i].second) << i;
    }
}

TEST_F(SimDevice, DevicesRestartingTogetherTakeTheLowestFreeNodesInTheOrderTheyReturn) {
    // The kernel hands out hidraw numbers the same way.
    Start("reboot=300;reboot=100;rel=0x0203");
    // Both nodes become free together. Device 1 returns first, at 100 ms, and takes sim:0; device
    // 0 returns at 300 ms and gets sim:1, while device 2 keeps sim:2 throughout. The location
    // still tells them apart.
    platform_->Unplug(0);
    platform_->Unplug(1);
    clock_.AdvanceTo(100);
    std::vector<HidInterfaceInfo> list = platform_->ListInterfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "sim:0");
    EXPECT_EQ(list[0].location, "port:1");
    EXPECT_EQ(list[1].path, "sim:2");
    clock_.AdvanceTo(300);
    list = platform_->ListInterfaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].path, "sim:1");
    EXPECT_EQ(list[1].location, "port:0");
    // The record follows the device, not the node.
    const HidHandle h = OpenOk(1);
    Exchange(h, Block(kImage3, 32, 0));
    EXPECT_EQ(platform_->Record(0).writeBlocks, 1);
    EXPECT_EQ(platform_->Record(1).writeBlocks, 0);
}

TEST_F(SimDevice, FeatureReportsTakeTheirTimeOnTheBus) {
    Start("xfer=3;usage=0");
    const HidHandle slow = OpenOk(0);
    const HidHandle fast = OpenOk(1);
    Report r = Request(0x08);
    Exchange(slow, r);
    // The platform moves the clock itself: 3 ms for the Set and 3 ms for the Get. The second
    // device has no xfer, so its exchange adds nothing to the 6 ms.
    EXPECT_EQ(clock_.NowMs(), 6u);
    Exchange(fast, r);
    EXPECT_EQ(clock_.NowMs(), 6u);
}

TEST_F(SimDevice, HandlesCountFromOneAndAreNeverReused) {
    Start(kPlain);
    const HidHandle first = OpenOk();
    EXPECT_EQ(first, 1);
    platform_->Close(first);
    const HidHandle second = OpenOk();
    // The number of the closed handle is free again but is not reused, so the stale handle cannot
    // turn into a valid one.
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(platform_->ReadWouldFail(second));
    EXPECT_TRUE(platform_->ReadWouldFail(first));
}

// --- collections of one physical device -----------------------------------

TEST_F(SimDevice, GroupedInterfacesShareOneDevice) {
    // The first interface of the group holds the device's settings; the
    // second's pid, rel and reboot are ignored, its usage and inlen are its own.
    Start(
        "dev=7,usage=1,pid=0x1001,rel=0x0140,reboot=200;"
        "dev=7,usage=0,inlen=65,pid=0x1002,rel=0x0999,reboot=5000;"
        "usage=0");
    ASSERT_EQ(platform_->ListInterfaces().size(), 3u);
    const HidHandle first = OpenOk(0);
    const HidHandle second = OpenOk(1);
    const HidHandle other = OpenOk(2);

    HidAttributes a;
    // Identity comes from the device and so from the first entry, even when asked through the
    // second; the capabilities below belong to the interface.
    ASSERT_TRUE(platform_->GetAttributes(second, a));
    EXPECT_EQ(a.productId, 0x1001);
    EXPECT_EQ(a.versionNumber, 0x0140);
    HidCaps caps;
    ASSERT_TRUE(platform_->GetCaps(second, caps));
    EXPECT_EQ(caps.usage, 0);
    EXPECT_EQ(caps.inputReportByteLength, 65);

    // One reply register: asked on one collection, answered on the other.
    ASSERT_TRUE(Set(first, Request(0x08)));
    clock_.SleepMs(50);
    Report reply{};
    ASSERT_TRUE(Get(second, reply));
    EXPECT_EQ(reply[1], 0x08);

    Exchange(second, Block(kImage3, 32, 0));
    // Records are numbered by scenario entry, and both entries of the group lead to the same
    // device, so a block sent through the second shows up under the first.
    EXPECT_EQ(platform_->Record(0).writeBlocks, 1);

    // Naming either entry pulls out the whole device, which kills the handles of both its
    // interfaces.
    platform_->Unplug(1);
    EXPECT_EQ(ListedReleases(), std::vector<std::uint16_t>{0x0137}) << "only the other device";
    EXPECT_TRUE(platform_->ReadWouldFail(first));
    EXPECT_TRUE(platform_->ReadWouldFail(second));
    EXPECT_FALSE(platform_->ReadWouldFail(other));

    // Long enough for the first entry's reboot=200. Had the second entry's 5000 counted, the
    // device would still be away.
    clock_.SleepMs(200);
    EXPECT_EQ(ListedReleases(), (std::vector<std::uint16_t>{0x0140, 0x0140, 0x0137}));
    EXPECT_EQ(platform_->Record(0).incarnation, 1);
    EXPECT_EQ(platform_->Record(1).incarnation, 1);
    EXPECT_EQ(platform_->Record(2).incarnation, 0);
}

}  // namespace
}  // namespace tolv::sim
