// The window's life on simulated devices in virtual time: waiting, finding,
// losing and finding again, with a fresh connection monitor every time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "support/test_rig.h"

namespace tolv::test {
namespace {

using namespace std::chrono_literals;

// Drives the update window on a virtual clock and checks its texts, buttons and timers as well as
// the handles and threads it holds. A scenario string describes the device, Open starts the
// window, and RunUntil or RunFor then moves time on. While nothing is connected the poll timer
// searches. A device that is found gets a control handle, a read handle and a monitor thread, and
// polling stops. When the monitor's read fails, the connection is given up and polling starts
// again, so the thread count follows the number of connections made. The close tests add modal
// boxes that keep the simulation running while they are open.
TEST(MainWindowTest, DevicePresentAtStartShowsItsStatusAtOnce) {
    Rig rig("pid=0x1001,class=none,rel=0x0203");
    rig.Open();
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  2.03");
    EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
    EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
    EXPECT_FALSE(rig.host.TimerRunning(POLL_TIMER_ID));
    EXPECT_EQ(rig.host.Progress(), 0);
    EXPECT_EQ(rig.dialog->Download().deviceKind, kKind2);
    EXPECT_EQ(rig.threads.Started(), 1);
}

// The device turns up between two ticks, so the test covers the whole waiting phase first and then
// the change of texts, button and timer that a connection brings.
TEST(MainWindowTest, DeviceAbsentAtStartIsFoundAtTheNextPollTick) {
    Rig rig("at=250,rel=0x0144");
    rig.Open();
    EXPECT_TRUE(rig.Waiting());
    EXPECT_EQ(rig.StateLine(), kTextWaiting);
    EXPECT_TRUE(rig.host.TimerRunning(POLL_TIMER_ID));
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 1'000));
    // Present from 250: found at the tick at 300, identified 50 ms later.
    EXPECT_EQ(rig.clock.NowMs(), 350u);
    EXPECT_EQ(rig.StateLine(), kTextUpToDate);
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    EXPECT_FALSE(rig.host.TimerRunning(POLL_TIMER_ID));
}

TEST(MainWindowTest, EveryTimerMessageReachesTheDefaultHandling) {
    // The device arrives far too late to matter here, so the window stays in its waiting state and
    // even the poll tick below finds nothing to open.
    Rig rig("at=100000");
    rig.Open();
    const std::size_t searches = rig.sim->OpenHandleCount();
    rig.dialog->OnTimer(0x1234);
    rig.dialog->OnTimer(0x2002);
    rig.dialog->OnTimer(POLL_TIMER_ID);
    rig.dialog->OnTimer(DOWNLOAD_TIMER_ID);
    // The list is compared in order and in full: the window's own two timers must be passed on
    // just like the unknown IDs, once each.
    EXPECT_EQ(rig.host.DefaultHandled(), (std::vector<unsigned>{0x1234, 0x2002, POLL_TIMER_ID, DOWNLOAD_TIMER_ID}));
    EXPECT_EQ(rig.sim->OpenHandleCount(), searches);
    EXPECT_TRUE(rig.Waiting());
    // The download tick came without a download and must pass silently, with no message box.
    EXPECT_TRUE(rig.host.Messages().empty());
}

TEST(MainWindowTest, ForeignTimersDoNothingWhileConnected) {
    Rig rig("pid=0x1001,class=none,rel=0x0203");
    rig.Open();
    rig.dialog->OnTimer(0x1234);
    rig.dialog->OnTimer(0);
    EXPECT_EQ(rig.sim->Record(0).writeBlocks, 0);
    // Two is the count for a connected device, the control handle and the read handle. More would
    // mean a foreign timer had set off another search, fewer that it had dropped the connection.
    EXPECT_EQ(rig.sim->OpenHandleCount(), 2u);
    EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
    EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
}

// Each case makes the start of the download fail with its own message. The danger is in the order
// of events: the failure path resumes only after the box closes, when a newer connection has
// already set the button, and it must not overwrite that state with an old one.
TEST(MainWindowTest, DeviceFoundAgainWhileAStartFailureIsShownKeepsUpdateFwEnabled) {
    struct Case {
        const char* scenario;
        std::string message;
    } cases[] = {
        {"info=none", kMsgUnableToGetInfo},
        {"max=100", FormatDownloadMessage(kFmtFileSizeMismatch, 100)},
        {"block=0", FormatDownloadMessage(kFmtBadBlockSize, 0)},
        {"block=33", FormatDownloadMessage(kFmtBlockSizeMismatch, 33)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The added reboot=100 brings the device back 100 ms after it is unplugged, well within
        // the 1'000 ms allowed inside the box.
        Rig rig(std::string(c.scenario) + ",reboot=100");
        rig.Open();
        // The box's own loop runs while it is open: the device goes and
        // comes back, and its new identification offers the update.
        rig.host.SetModalBox([&](const std::string&) {
            rig.sim->Unplug(0);
            // A limit of 0 means the loss must be noticed without virtual time moving on. EXPECT
            // is used because ASSERT returns void and cannot stand in a lambda that returns bool.
            EXPECT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
            EXPECT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 1'000));
            EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
            return false;
        });
        ASSERT_TRUE(rig.PressUpdate());
        EXPECT_EQ(rig.host.Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
        EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
        // One monitor thread for the first connection and one for the second; the failed start
        // adds none.
        EXPECT_EQ(rig.threads.Started(), 2);
    }
}

// A kind-2 device with the smallest image: 171 blocks of 35 bytes.
constexpr const char* kSmallKind2 = "pid=0x1001,class=none,rel=0x0203,block=35";

TEST(CloseTest, DuringADownloadTheUserIsAskedAndTheDownloadGoesOnMeanwhile) {
    using Request = std::function<bool(CTolv_updateDlg&)>;
    // CanEndSession takes a callable that says whether a question may be shown, while CanClose
    // needs none. Wrapping both as a Request lets one table cover them.
    const Request close = [](CTolv_updateDlg& d) { return d.CanClose(); };
    // In the two rows that ask nothing, answer is still true. If a question were shown by mistake,
    // that Yes would let the session end and closes == false would fail.
    struct Case {
        const char* name;
        Request request;
        bool answer;  // to the question, if one is asked
        bool asked;
        bool closes;
    } cases[] = {
        {"close, No", close, false, true, false},
        {"close, Yes", close, true, true, true},
        {"session end, no way to ask", [](CTolv_updateDlg& d) { return d.CanEndSession(nullptr); }, true, false, false},
        {"session end, no leave to ask", [](CTolv_updateDlg& d) { return d.CanEndSession([] { return false; }); }, true,
         false, false},
        {"session end, No", [](CTolv_updateDlg& d) { return d.CanEndSession([] { return true; }); }, false, true,
         false},
        {"session end, Yes", [](CTolv_updateDlg& d) { return d.CanEndSession([] { return true; }); }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(kSmallKind2);
        rig.Open();
        EXPECT_EQ(rig.host.SessionEndHeldFor(), "");
        ASSERT_TRUE(rig.PressUpdate());
        // The text that holds up the session end is the same one the question uses. It must be set
        // for as long as the download runs and be empty before and after it.
        EXPECT_EQ(rig.host.SessionEndHeldFor(), kTextCloseDuringDownload);
        // Gets the download past its first blocks, so that the request below falls in the middle
        // of it.
        rig.RunFor(200);
        const int blocksBefore = rig.sim->Record(0).writeBlocks;

        int blocksWhileOpen = 0;
        // Starts as true, and the block count as 0, so that both checks fail if the box is never
        // opened.
        bool secondRequest = true;
        // Runs in place of the question box. It lets 100 ms of ticks pass and counts only the
        // blocks written in that time, then tries to close a second time before giving the answer.
        rig.host.SetModalBox([&](const std::string&) {
            const int atOpen = rig.sim->Record(0).writeBlocks;
            rig.RunFor(100);
            blocksWhileOpen = rig.sim->Record(0).writeBlocks - atOpen;
            // Another close while the question is open waits for its answer.
            secondRequest = rig.dialog->CanClose() || rig.dialog->CanEndSession([] { return true; });
            return c.answer;
        });
        EXPECT_EQ(c.request(*rig.dialog), c.closes);
        // Exactly one question even in the rows where a second request came in while the first was
        // open: that one is refused, not asked again.
        EXPECT_EQ(rig.host.Questions(),
                  c.asked ? std::vector<std::string>{kTextCloseDuringDownload} : std::vector<std::string>{});
        if (c.asked) {
            EXPECT_GT(blocksWhileOpen, 0) << "the ticks must go on while the question is open";
            EXPECT_FALSE(secondRequest);
        }
        EXPECT_GT(blocksBefore, 0);
        // Agreeing to close only returns true here; the dialog still exists and its download is
        // unfinished, so the checks on a completed download do not apply.
        if (c.closes) continue;

        // Kept open: the download runs to its end, and then closing asks
        // nothing.
        ASSERT_TRUE(rig.RunDownload());
        // The full image, counting the blocks written before, during and after the question: 171
        // in total shows that none was dropped or sent twice because of it.
        EXPECT_EQ(rig.sim->Record(0).writeBlocks, 171);
        EXPECT_EQ(rig.sim->Record(0).finishes, 1);
        EXPECT_EQ(rig.host.SessionEndHeldFor(), "");
        // Counted first because the rows that asked have one question on record already; the two
        // requests below must not add to it.
        const std::size_t questions = rig.host.Questions().size();
        EXPECT_TRUE(rig.dialog->CanClose());
        // The same call with nullptr was refused during the download. With nothing running, having
        // no way to ask no longer matters.
        EXPECT_TRUE(rig.dialog->CanEndSession(nullptr));
        EXPECT_EQ(rig.host.Questions().size(), questions);
    }
}

// Covers the states in which no download is running, including two where one was tried and failed.
// A failure has to release the hold on closing just as a normal end does.
TEST(CloseTest, WithoutADownloadTheWindowClosesWithoutAQuestion) {
    struct Case {
        const char* name;
        const char* scenario;
        bool press;
    } cases[] = {
        {"waiting", "at=100000", false},
        {"ready", kSmallKind2, false},
        {"after a failed start", "info=none", true},
        {"after a failed block", "fail=5:5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scenario);
        rig.Open();
        if (c.press) {
            ASSERT_TRUE(rig.PressUpdate());
            ASSERT_TRUE(rig.RunDownload());
            // Makes sure the failure really happened and was reported; otherwise the case would
            // only repeat the ready state.
            ASSERT_EQ(rig.host.Messages().size(), 1u);
        }
        EXPECT_EQ(rig.host.SessionEndHeldFor(), "");
        EXPECT_TRUE(rig.dialog->CanClose());
        // The callable itself fails the test when called, so even asking for leave is ruled out,
        // not just the question. ADD_FAILURE does not return, which is why it can be used in a
        // lambda with a result.
        EXPECT_TRUE(rig.dialog->CanEndSession([] {
            ADD_FAILURE() << "asked for leave to ask without a download";
            return true;
        }));
        EXPECT_TRUE(rig.host.Questions().empty());
    }
}

TEST(MonitorTest, UnplugWhileIdleWaitsAndReconnectsWithAFreshMonitor) {
    Rig rig("rel=0x0140,reboot=700");
    rig.Open();
    ASSERT_TRUE(rig.Connected());
    // Kept past the reconnection, both to see that the old monitor has stopped and to compare it
    // with the new one.
    const auto firstMonitor = rig.dialog->Hid()->monitor;

    rig.sim->Unplug(0);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
    EXPECT_EQ(rig.StateLine(), kTextWaiting);
    EXPECT_FALSE(rig.host.Enabled(IDC_UPDATE_FW));
    EXPECT_TRUE(rig.host.TimerRunning(POLL_TIMER_ID));
    // Both handles must be closed by the time the window shows that it is waiting, or each
    // unplugging would leave some behind.
    EXPECT_EQ(rig.sim->OpenHandleCount(), 0u);
    EXPECT_FALSE(firstMonitor->Running());

    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
    // Back at 700, found at the tick at 700 or the one after, and identified
    // in 50 ms.
    EXPECT_LE(rig.clock.NowMs(), 850u);
    // The lower bound is 700 + 50: a connection before 750 would mean the device was found before
    // it was back or taken before it was identified.
    EXPECT_GE(rig.clock.NowMs(), 750u);
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  1.40");
    EXPECT_TRUE(rig.host.Enabled(IDC_UPDATE_FW));
    EXPECT_NE(rig.dialog->Hid()->monitor, firstMonitor);
    EXPECT_EQ(rig.threads.Started(), 2);
    // The read failure was noted, once.
    const auto texts = rig.diagnostics.Texts();
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Read Error", 0) == 0; }),
        1);
}

// Repeats loss and return often enough for anything left over to add up. Handles are checked in
// every cycle, so a leak is reported with the cycle in which it first shows.
TEST(MonitorTest, ReconnectCyclesLeakNothing) {
    Rig rig("pid=0x1002,class=none,rel=0x0204,reboot=150");
    rig.Open();
    constexpr int kCycles = 40;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(rig.Connected()) << "cycle " << i;
        rig.sim->Unplug(0);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0)) << "cycle " << i;
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 1'000)) << "cycle " << i;
        ASSERT_EQ(rig.sim->OpenHandleCount(), 2u) << "cycle " << i;
    }
    // The first connection plus one for each cycle gives 41, for the threads as well as for the
    // serial number. A higher count would mean that some search connected twice.
    EXPECT_EQ(rig.threads.Started(), kCycles + 1);
    EXPECT_EQ(rig.dialog->Hid()->connectionSerial, static_cast<std::uint64_t>(kCycles + 1));
}

TEST(MonitorTest, ReconnectAfterUpdateShowsTheNewRelease) {
    Rig rig("pid=0x1001,class=none,rel=0x0203,reboot=500");
    rig.Open();
    ASSERT_TRUE(rig.PressUpdate());
    ASSERT_TRUE(rig.RunDownload());
    // Taken when the download ends, not at the finish command 100 ms earlier. The device is
    // therefore back 400 ms after this point, which leaves 100 ms of the 500 allowed below for the
    // tick and the identification.
    const std::uint64_t finishedAt = rig.clock.NowMs();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 2'000));
    // The device left at the finish command (100 ms before the download
    // ended) and came back 500 ms later; the next poll tick found it.
    EXPECT_LE(rig.clock.NowMs() - finishedAt, 500u);
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  2.05");
    EXPECT_EQ(rig.StateLine(), kTextUpToDate);
    // The download starts no thread through the rig: the two are the monitors before and after the
    // restart.
    EXPECT_EQ(rig.threads.Started(), 2);
    EXPECT_EQ(rig.sim->Record(0).incarnation, 1);
}

TEST(MonitorTest, NoThreadForTheMonitorMeansNoConnection) {
    Rig rig("");
    // Must come before Open, because Open searches at once and would otherwise get its thread.
    rig.threads.SetRefuse(true);
    rig.Open();
    EXPECT_TRUE(rig.Waiting());
    EXPECT_TRUE(rig.host.TimerRunning(POLL_TIMER_ID));
    // The device was there and could be opened, but without a monitor nobody would notice its
    // loss. The attempt is undone completely: handles closed, control handle reset and the poll
    // timer left running.
    EXPECT_EQ(rig.sim->OpenHandleCount(), 0u);
    EXPECT_EQ(rig.dialog->Hid()->connection.controlHandle, kNoHandle);
    EXPECT_EQ(rig.sim->Record(0).writeBlocks, 0);
    ASSERT_FALSE(rig.diagnostics.Texts().empty());

    // Polling goes on; once a thread can be had, the device is taken.
    rig.RunFor(300);
    EXPECT_TRUE(rig.Waiting());
    rig.threads.SetRefuse(false);
    // The limit of 200 covers a wait of up to 100 ms for the next tick and 50 ms of
    // identification.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 200));
    EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
}

TEST(MonitorTest, FailedSecondOpenEndsTheConnectionAtOnce) {
    // Passes everything on to the simulated device except the second Open of its lifetime, which
    // returns kFailedOpen without reaching it. The count is never reset, so the third and later
    // opens work and the window can recover.
    class SecondOpenFails final : public PlatformDecorator {
    public:
        using PlatformDecorator::PlatformDecorator;
        int opens = 0;
        HidHandle Open(const std::string& path) override { return ++opens == 2 ? kFailedOpen : inner_.Open(path); }
    };
    Rig rig("", [](HidPlatform& inner) { return std::make_unique<SecondOpenFails>(inner); });
    rig.Open();
    // The monitor's first read fails on the failed handle; the window goes
    // back to waiting and the next search, whose opens succeed, connects.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
    // The first open did succeed, so its handle has to be closed although its partner never
    // existed.
    EXPECT_EQ(rig.sim->OpenHandleCount(), 0u);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 200));
    EXPECT_EQ(rig.sim->OpenHandleCount(), 2u);
    // The failed open did not keep the first monitor from starting: its failing read is what ends
    // that connection, and the second thread belongs to the retry.
    EXPECT_EQ(rig.threads.Started(), 2);
}

// The monitor blocks in its read for as long as the device stays; it must
// still end when the window is done with it, or nobody could join it.
TEST(MonitorTest, AStoppedMonitorReturnsWithTheDeviceStillThere) {
    // Covers both ways of running the monitor: on a thread the rig supplies and joins, and on one
    // the window starts and must join itself.
    for (const bool ownThreads : {false, true}) {
        SCOPED_TRACE(ownThreads ? "the window's own thread" : "a thread of the caller's");
        Rig rig("pid=0x1001,class=none,rel=0x0203");
        if (ownThreads) {
            // Replaces the rig's dialog before Open with one built without the rig's threads, so
            // the window falls back on its own.
            rig.dialog =
                std::make_unique<CTolv_updateDlg>(rig.host, *rig.platform, rig.clock, rig.diagnostics, kTestVendorId);
        }
        rig.Open();
        ASSERT_TRUE(rig.Connected());
        // Waits in real time, at most 500 times 10 ms or 5 seconds, because the monitor runs on a
        // real thread and the virtual clock says nothing about how far it has got. Stopping it
        // before it blocks would not test the waking.
        for (int i = 0; i < 500 && rig.sim->BlockedReadCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(rig.sim->BlockedReadCount(), 1u) << "the monitor never reached its read";

        if (ownThreads) {
            // Going away, the window stops its monitor and joins it.
            rig.dialog.reset();
        } else {
            // Stop first, then join: the read is blocked while the device stays, so JoinAll alone
            // would wait forever.
            rig.dialog->StopMonitor();
            rig.threads.JoinAll();
            EXPECT_FALSE(rig.dialog->Hid()->monitor->Running());
        }
        EXPECT_EQ(rig.sim->BlockedReadCount(), 0u);
        // Shows that the read was woken by the stop and not by the device going away.
        EXPECT_EQ(rig.sim->ListInterfaces().size(), 1u) << "the device should still be there";
        // A read woken on purpose is no failure worth a diagnostic.
        for (const std::string& text : rig.diagnostics.Texts()) EXPECT_NE(text.rfind("Read Error", 0), 0u) << text;
    }
}

TEST(MonitorTest, LateHandOverOfAnEarlierConnectionTouchesNothing) {
    Rig rig("reboot=100");
    rig.Open();
    const auto firstMonitor = rig.dialog->Hid()->monitor;
    rig.sim->Unplug(0);
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting(); }, 0));
    ASSERT_TRUE(rig.RunUntil([&] { return rig.Connected(); }, 1'000));
    // The handles of the second connection, noted so that the late hand-over can be shown to leave
    // them alone.
    const HidHandle control = rig.dialog->Hid()->connection.controlHandle;
    const HidHandle read = rig.dialog->Hid()->connection.readHandle;

    // The first monitor's run flag is down, so running it again goes
    // straight to its hand-over: as if it had been delayed until now.
    firstMonitor->Run();
    // Gives the window time to handle whatever the old monitor handed over; checking at once could
    // pass before it had been looked at.
    rig.RunFor(50);
    EXPECT_EQ(rig.dialog->Hid()->connection.controlHandle, control);
    EXPECT_EQ(rig.dialog->Hid()->connection.readHandle, read);
    EXPECT_TRUE(rig.Connected());
    // Still the pair of the second connection: the old hand-over neither closed them nor set off
    // another search.
    EXPECT_EQ(rig.sim->OpenHandleCount(), 2u);
}

}  // namespace
}  // namespace tolv::test
