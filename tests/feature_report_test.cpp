// The report layout and the exchanges, against a device whose every answer
// the test writes itself.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

#include "device/chid.h"
#include "device/feature_report.h"

namespace tolv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers Gets from a script and notes every Set with the time it came.
class ScriptedDevice final : public HidPlatform {
public:
    // A default Answer is a successful reply of all zeros, which is what a Get receives when the
    // script is empty.
    struct Answer {
        bool ok = true;
        Bytes bytes;  // copied over the start of the buffer; the rest is zeroed
    };
    // The clock is held by reference and has to outlive the device.
    explicit ScriptedDevice(Clock& clock) : clock_(clock) {}

    // The tests set the control handle on the connection directly, so finding and opening a device
    // is stubbed out.
    std::vector<HidInterfaceInfo> ListInterfaces() override { return {}; }
    HidHandle Open(const std::string&) override { return kFailedOpen; }
    bool GetAttributes(HidHandle, HidAttributes&) override { return false; }
    bool GetCaps(HidHandle, HidCaps&) override { return false; }
    // A refused Set leaves no record, so sets and setTimes stay the same length and one index
    // names the same Set in both.
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override {
        if (h == kNoHandle || failSets) return false;  // as every platform: no handle, no report
        sets.emplace_back(d, d + n);
        setTimes.push_back(clock_.NowMs());
        return true;
    }
    // Time and length are noted before the outcome is decided, so a failed Get is counted too; an
    // empty getTimes therefore proves that no Get arrived.
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override {
        getTimes.push_back(clock_.NowMs());
        getLengths.push_back(n);
        Answer a = answers.empty() || h == kNoHandle ? Answer{} : answers.front();
        if (h == kNoHandle) a.ok = false;
        // An answer serves one Get. Without a handle the script is left untouched.
        if (!answers.empty() && h != kNoHandle) answers.pop_front();
        if (!a.ok) {
            // Scribble over the caller's buffer, as a platform may: the
            // channel must hand back the old bytes regardless.
            std::fill(d, d + n, 0xEE);
            return false;
        }
        std::fill(d, d + n, 0);
        // The copy has no bound of its own: a scripted answer must not be longer than the n bytes
        // asked for, here 40.
        std::copy(a.bytes.begin(), a.bytes.end(), d);
        return true;
    }
    bool Read(HidHandle, std::uint8_t*, std::size_t, std::size_t&) override { return false; }
    void WakeRead(HidHandle) override {}
    void Close(HidHandle) override {}
    SystemError LastError() override { return {}; }

    std::deque<Answer> answers;
    bool failSets = false;  // a stalled device: every Set is refused
    std::vector<Bytes> sets;
    std::vector<std::uint64_t> setTimes, getTimes;
    std::vector<std::size_t> getLengths;

private:
    Clock& clock_;
};

class ProtocolTest : public ::testing::Test {
protected:
    // The device compares the handle with kNoHandle and nothing else, so 7 passes for an open one.
    // Members are built in the order declared below, so the clock has to stay ahead of the device
    // and the channel that use it.
    ProtocolTest() : device(clock), hid(device, sink, 0xF055), channel(hid, clock) { hid.connection.controlHandle = 7; }
    VirtualClock clock;
    NullSink sink;
    ScriptedDevice device;
    CHID hid;
    FeatureChannel channel;
};

// Both bytes must match: 0x08 echoed in byte 1 and 3 in byte 2. The "no echo" and "other echo"
// rows carry the 3 and still do not count.
TEST_F(ProtocolTest, IdentifyCountsOnlyAnEchoedClassThree) {
    struct Case {
        const char* name;
        ScriptedDevice::Answer answer;
        bool class3;
    } cases[] = {
        {"class 3", {true, {0, 0x08, 0x03}}, true},  {"class 2", {true, {0, 0x08, 0x02}}, false},
        {"no echo", {true, {0, 0x00, 0x03}}, false}, {"other echo", {true, {0, 0x01, 0x03}}, false},
        {"failed get", {false, {}}, false},
    };
    for (const Case& c : cases) {
        device.answers = {c.answer};
        // The device keeps its Sets from one case to the next; without the clear, the size check
        // and sets[0] would not be about this case.
        device.sets.clear();
        EXPECT_EQ(IdentifyReportsClass3(channel), c.class3) << c.name;
        ASSERT_EQ(device.sets.size(), 1u);
        EXPECT_EQ(device.sets[0], (Bytes{0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
            << c.name;
    }
}

// No answers are scripted, so the Gets succeed with zeros; the replies do not matter here, only
// times and lengths. The clock is virtual, which lets the pauses be compared exactly.
TEST_F(ProtocolTest, ExchangesPauseOnTheClockAndUseFortyByteReports) {
    IdentifyReportsClass3(channel);
    GetInfoExchange(channel);
    FeatureReport report;
    FinishExchange(channel, report);
    // These have to be ASSERTs, as the lines below index up to element 2.
    ASSERT_EQ(device.setTimes.size(), 3u);
    ASSERT_EQ(device.getTimes.size(), 3u);
    EXPECT_EQ(device.getTimes[0] - device.setTimes[0], 50u);   // identify
    EXPECT_EQ(device.getTimes[1] - device.setTimes[1], 100u);  // get info
    EXPECT_EQ(device.setTimes[2] - device.getTimes[1], 400u);  // finish: pause, Set,
    EXPECT_EQ(device.getTimes[2] - device.setTimes[2], 100u);  // pause, Get
    for (const Bytes& set : device.sets) EXPECT_EQ(set.size(), 40u);
    for (std::size_t n : device.getLengths) EXPECT_EQ(n, 40u);
    EXPECT_EQ(device.sets[2][1], CMD_FINISH);
}

TEST_F(ProtocolTest, ARefusedSetIsNoAnswerWhateverAGetWouldRead) {
    // The device still holds its answer to an earlier request; reading it
    // back after a refused Set would take it for the answer to this one.
    device.failSets = true;
    // If it were read, this answer would pass as class 3, so a false result shows it was not used.
    // The next script likewise holds a valid info reply.
    device.answers = {{true, {0, 0x08, 0x03}}};
    EXPECT_FALSE(IdentifyReportsClass3(channel));
    device.answers = {{true, {0, 0x01, 0, 0, 0, 0x00, 0x70, 0x20, 0x00}}};
    EXPECT_FALSE(GetInfoExchange(channel).valid);
    FeatureReport report;
    FinishExchange(channel, report);
    EXPECT_TRUE(device.getTimes.empty()) << "a Get followed a refused Set";
}

// Both values are little endian, the image length in bytes 5 and 6 and the block size in bytes 7
// and 8. So 0x4C, 0x17 gives 0x174C = 5964, and 0x23, 0x01 gives 0x123.
TEST_F(ProtocolTest, GetInfoNeedsTheEcho) {
    struct Case {
        const char* name;
        ScriptedDevice::Answer answer;
        DeviceInfo expected;
    } cases[] = {
        {"answered", {true, {0, 0x01, 0, 0, 0, 0x00, 0x70, 0x20, 0x00}}, {true, 28672, 32}},
        {"little endian", {true, {0, 0x01, 0, 0, 0, 0x4C, 0x17, 0x23, 0x01}}, {true, 5964, 0x123}},
        {"values without echo", {true, {0, 0x00, 0, 0, 0, 0x00, 0x70, 0x20, 0x00}}, {false, 0, 0}},
        {"failed get", {false, {}}, {false, 0, 0}},
    };
    for (const Case& c : cases) {
        device.answers = {c.answer};
        const DeviceInfo info = GetInfoExchange(channel);
        EXPECT_EQ(info.valid, c.expected.valid) << c.name;
        // For an invalid info only the flag is checked; its two numbers are not part of what this
        // test holds fixed.
        if (c.expected.valid) {
            EXPECT_EQ(info.largestImageLength, c.expected.largestImageLength) << c.name;
            EXPECT_EQ(info.blockSize, c.expected.blockSize) << c.name;
        }
    }
}

TEST_F(ProtocolTest, WriteBlockLayoutNeverPassesByteThirtyNine) {
    Bytes data(40);
    // The values run from 0xA0 to 0xC7 without repeating, so a byte copied to the wrong place
    // shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);

    FeatureReport report;
    report.bytes.fill(0x55);  // whatever an earlier reply left
    // Data starts at byte 5, so 32 bytes end at byte 36 and the 0x55 from 37 on must have been
    // cleared. 0x0123 goes out low byte first, as 0x23, 0x01.
    PrepareWriteBlock(report, 32, 0x0123, std::span(data).first(32));
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], 0x02);
    EXPECT_EQ(report[2], 0x20);
    EXPECT_EQ(report[3], 0x23);
    EXPECT_EQ(report[4], 0x01);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 32, report.bytes.begin() + 5));
    EXPECT_EQ(report[37], 0);
    EXPECT_EQ(report[39], 0);

    // A short final block: zeros after the data. A block too big for one
    // report: only 35 bytes fit.
    PrepareWriteBlock(report, 32, 0xFFFF, std::span(data).first(12));
    EXPECT_EQ(report[3], 0xFF);
    EXPECT_EQ(report[4], 0xFF);
    // Twelve bytes from byte 5 end at 16. The report still held the 32-byte block, so the zeros
    // after it show that the tail is cleared on each call.
    EXPECT_EQ(report[16], data[11]);
    EXPECT_TRUE(std::all_of(report.bytes.begin() + 17, report.bytes.end(), [](auto b) { return b == 0; }));
    // The length is cut to its low byte, 300 - 256 = 44. Of the 40 data bytes, data[34] lands in
    // the last byte, 39, and the remaining five are dropped.
    PrepareWriteBlock(report, 300, 0, data);
    EXPECT_EQ(report[2], 300 % 256);
    EXPECT_EQ(report[39], data[34]);
}

TEST_F(ProtocolTest, FailedGetLeavesTheRequestToBeJudged) {
    Bytes data(32, 0x11);
    FeatureReport report;
    PrepareWriteBlock(report, 32, 0x40, data);
    channel.SetFeatureReport(report);
    device.answers = {{false, {}}};
    // The device has filled the buffer it was given with 0xEE by now, so the request bytes checked
    // below survive only if the channel keeps that buffer away from the caller's report.
    EXPECT_FALSE(channel.GetFeatureReport(report));
    // The request reads as its own echo with the block length as status.
    EXPECT_EQ(report[1], 0x02);
    EXPECT_EQ(report[2], 32);
    EXPECT_EQ(report[5], 0x11);
    EXPECT_EQ(JudgeBlockReply(report), ReplyVerdict::ProgrammingFailure);
}

// The echo is judged first: 0x03 with status 0x05 is a ResponseFailure, not a ProgrammingFailure,
// and a zero status does not help a reply without the echo.
TEST_F(ProtocolTest, BlockRepliesAreJudgedByEchoThenStatus) {
    struct Case {
        std::uint8_t byte1, byte2;
        ReplyVerdict verdict;
    } cases[] = {
        {0x02, 0x00, ReplyVerdict::Accepted},
        {0x02, 0x05, ReplyVerdict::ProgrammingFailure},
        {0x00, 0x00, ReplyVerdict::ResponseFailure},
        {0x03, 0x05, ReplyVerdict::ResponseFailure},
    };
    for (const Case& c : cases) {
        FeatureReport reply;
        reply[1] = c.byte1;
        reply[2] = c.byte2;
        // Without the int casts the stream would print the bytes as characters.
        EXPECT_EQ(JudgeBlockReply(reply), c.verdict) << int(c.byte1) << "/" << int(c.byte2);
    }
}

// Unlike a write block, commit and finish set only the first five bytes. The 0x77 fill stands for
// an earlier reply, and it must still be there from byte 5 up to byte 39 in what is sent.
TEST_F(ProtocolTest, CommitAndFinishKeepTheTailOfTheLastReply) {
    FeatureReport report;
    report.bytes.fill(0x77);
    PrepareCommit(report, 32);
    EXPECT_EQ((Bytes{report.bytes.begin(), report.bytes.begin() + 6}), (Bytes{0, 0x02, 32, 0, 0, 0x77}));
    FinishExchange(channel, report);
    ASSERT_EQ(device.sets.size(), 1u);
    EXPECT_EQ((Bytes{device.sets[0].begin(), device.sets[0].begin() + 6}), (Bytes{0, 0xFF, 0, 0, 0, 0x77}));
    EXPECT_EQ(device.sets[0][39], 0x77);
}

TEST_F(ProtocolTest, ExchangesAfterTheMonitorClosedTheConnectionFindTheirOwnBytes) {
    // The monitor has closed the handles: identify then reads its own
    // cleared byte 1, a block its own request.
    hid.connection.controlHandle = kNoHandle;
    // A class 3 answer is ready, so false shows that the missing handle kept it from being read.
    device.answers = {{true, {0, 0x08, 0x03}}};
    EXPECT_FALSE(IdentifyReportsClass3(channel));
    FeatureReport report;
    PrepareWriteBlock(report, 16, 0, Bytes(16, 0x42));
    EXPECT_FALSE(channel.SetFeatureReport(report));
    EXPECT_FALSE(channel.GetFeatureReport(report));
    // Byte 1 still holds the request's 0x02, which passes as the echo, and byte 2 its length of
    // 16, which reads as a nonzero status.
    EXPECT_EQ(JudgeBlockReply(report), ReplyVerdict::ProgrammingFailure);
    EXPECT_EQ(report[2], 16);
    EXPECT_TRUE(device.sets.empty());
}

}  // namespace
}  // namespace tolv
