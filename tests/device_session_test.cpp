// One device's session on a simulated device, in real time: what the session
// says it sent, and the phases it says it went through, against what the
// device itself received. Kind 2 with 35-byte blocks keeps a whole download
// under two seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/simulated/simulated_platform.h"
#include "session/device_filter.h"
#include "session/device_session.h"
#include "support/test_rig.h"

namespace tolv::test {
namespace {

constexpr std::uint32_t kBlock = 35;
constexpr const char* kKind2 = "pid=0x1001,class=none,block=35,reboot=100,";

using P = SessionPhase;

class Heard final : public SessionListener {
public:
    void Phase(SessionPhase phase) override { phases.push_back(phase); }
    void Progress(int /*percent*/, std::uint32_t /*sent*/, std::uint32_t total) override { imageBytes = total; }
    void Finished(const SessionResult& /*result*/) override { finished = true; }

    std::vector<SessionPhase> phases;
    std::uint32_t imageBytes = 0;
    bool finished = false;
};

struct SentCase {
    const char* name;
    std::string scenario;
    SessionOutcome outcome;
    std::uint32_t acknowledged;  // write blocks whose reply said programmed
    std::vector<SessionPhase> phases;
    bool turns = false;      // the session waits for a turn
    int stopAfterTicks = 0;  // a stop that ends the download now, after this many ticks
    bool wentAway = false;
    StoppedAt stoppedAt = StoppedAt::BeforeTheDownload;  // for an interrupted one
};

const SentCase kSentCases[] = {
    {"updated",
     std::string(kKind2) + "rel=0x0203",
     SessionOutcome::Updated,
     171,
     {P::Identifying, P::Downloading, P::Restarting, P::Ended}},
    {"updated after its turn",
     std::string(kKind2) + "rel=0x0203",
     SessionOutcome::Updated,
     171,
     {P::Identifying, P::WaitingForTurn, P::Downloading, P::Restarting, P::Ended},
     true},
    {"up to date", std::string(kKind2) + "rel=0x0205", SessionOutcome::UpToDate, 0, {P::Identifying, P::Ended}},
    {"no info",
     std::string(kKind2) + "rel=0x0203,info=none",
     SessionOutcome::Failed,
     0,
     {P::Identifying, P::Downloading, P::Ended}},
    {"fifth block refused",
     std::string(kKind2) + "rel=0x0203,fail=5:5",
     SessionOutcome::Failed,
     4,
     {P::Identifying, P::Downloading, P::Ended}},
    {"fifth block Set fails",
     std::string(kKind2) + "rel=0x0203,setfail=5",
     SessionOutcome::Failed,
     4,
     {P::Identifying, P::Downloading, P::Ended}},
    {"fifth block's reply lost",
     std::string(kKind2) + "rel=0x0203,getfail=5",
     SessionOutcome::Failed,
     4,
     {P::Identifying, P::Downloading, P::Ended}},
    {"commit refused",
     std::string(kKind2) + "rel=0x0203,fail=commit:7",
     SessionOutcome::Failed,
     171,
     {P::Identifying, P::Downloading, P::Ended}},
    {"commit Set fails",
     std::string(kKind2) + "rel=0x0203,setfail=commit",
     SessionOutcome::Failed,
     171,
     {P::Identifying, P::Downloading, P::Ended}},
    {"pulled out at the tenth block",
     std::string(kKind2) + "rel=0x0203,unplug=10",
     SessionOutcome::Failed,
     9,
     {P::Identifying, P::Downloading, P::Ended},
     false,
     0,
     true},
    {"stopped after three blocks",
     std::string(kKind2) + "rel=0x0203",
     SessionOutcome::Interrupted,
     3,
     {P::Identifying, P::Downloading, P::Ended},
     false,
     3,
     false,
     StoppedAt::InTheDownload},
    // The stop comes while the last tick sends the commit and the finish:
    // the device holds the whole image, and only the wait for its restart
    // is stopped.
    {"stopped as the finish went out",
     std::string(kKind2) + "rel=0x0203",
     SessionOutcome::Interrupted,
     171,
     {P::Identifying, P::Downloading, P::Restarting, P::Ended},
     false,
     171,
     false,
     StoppedAt::InTheRestart},
};

class SessionSent : public ::testing::TestWithParam<SentCase> {};

TEST_P(SessionSent, IsWhatTheDeviceReceived) {
    const SentCase& c = GetParam();
    SteadyClock clock;
    sim::SimulatedPlatform device(ScenarioOf(c.scenario), clock, app::CatalogFirmwareModel());
    DeviceFilter filter(device, kTestVendorId);
    MemorySink diagnostics;
    Heard heard;
    SessionOptions options;
    options.findWithinMs = 1'000;
    options.rebootTimeoutSeconds = 5;
    std::atomic<int> ticks{0};
    options.onDownloadTick = [&] { ++ticks; };
    // Asked between the things the session runs, as every front end's is:
    // a turn is looked at again at each glance.
    options.stop = [&] {
        return c.stopAfterTicks > 0 && ticks.load() >= c.stopAfterTicks ? StopLevel::Now : StopLevel::None;
    };
    int asked = 0;
    if (c.turns) {
        // The turn comes at the third time of asking.
        options.takeTurn = [&] { return ++asked >= 3; };
        options.giveTurn = [] {};
    }
    DeviceSession session(filter, filter, clock, diagnostics, kTestVendorId, heard, options);
    const SessionResult result = session.Run();

    EXPECT_EQ(result.outcome, c.outcome) << result.error;
    EXPECT_EQ(heard.phases, c.phases);
    EXPECT_TRUE(heard.finished);
    EXPECT_EQ(result.wentAway, c.wentAway);
    if (c.outcome == SessionOutcome::Interrupted) {
        EXPECT_EQ(result.stoppedAt, c.stoppedAt);
        EXPECT_EQ(result.error, c.stoppedAt == StoppedAt::InTheRestart    ? kTextStoppedInTheRestart
                                : c.stoppedAt == StoppedAt::InTheDownload ? kTextStoppedInTheDownload
                                                                          : kTextNotBegun);
    }

    const sim::DeviceRecord received = device.Record(0);
    std::uint32_t bytes = 0;
    for (const std::uint32_t offset : received.offsets) {
        bytes += std::min(kBlock, heard.imageBytes - std::min(offset, heard.imageBytes));
    }
    EXPECT_EQ(result.sent.blocksAcknowledged, c.acknowledged);
    EXPECT_EQ(result.sent.bytesSent, bytes);
    EXPECT_EQ(result.sent.blockWritten, received.writeBlocks > 0);
    EXPECT_EQ(result.sent.commitSent, received.commits > 0);
    EXPECT_EQ(result.sent.finishSent, received.finishes > 0);
    if (c.outcome == SessionOutcome::Updated) {
        EXPECT_EQ(result.sent.bytesSent, heard.imageBytes);
    }

    // The device is still there (or back): its monitor is woken and joined
    // all the same.
    session.WindUp();
    EXPECT_TRUE(session.MonitorsEnded());
    EXPECT_EQ(device.BlockedReadCount(), 0u);
    EXPECT_TRUE(device.Violations().empty()) << ::testing::PrintToString(device.Violations());
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSent, ::testing::ValuesIn(kSentCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
    return name;
});

}  // namespace
}  // namespace tolv::test
