// The state the window's logic publishes: what it says at each point of a
// device's life, and that the window's texts are drawn from it word for word.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_rig.h"

namespace tolv::test {
namespace {

// The controls always show the published state.
void ExpectDrawn(const Rig& rig) {
    const WindowState& state = rig.host.State();
    EXPECT_EQ(state, rig.dialog->State());
    EXPECT_EQ(rig.DeviceLine(), DeviceLineOf(state));
    EXPECT_EQ(rig.StateLine(), StateLineOf(state));
    EXPECT_EQ(rig.host.Enabled(IDC_UPDATE_FW), state.updateEnabled);
    EXPECT_EQ(rig.host.Progress(), state.progress);
}

TEST(WindowState, FollowsAnUpdateFromReadyToUpToDate) {
    Rig rig("pid=0x1001,class=none,rel=0x0203,reboot=300");
    rig.Open();
    ExpectDrawn(rig);
    EXPECT_EQ(rig.host.State().phase, WindowPhase::Ready);
    EXPECT_EQ(rig.host.State().release, 0x0203);
    EXPECT_EQ(rig.host.State().kind, kKind2);
    ASSERT_TRUE(rig.PressUpdate());

    std::vector<WindowPhase> phases = {WindowPhase::Ready};
    int lastProgress = 0;
    ASSERT_TRUE(rig.RunUntil(
        [&] {
            const WindowState& state = rig.host.State();
            ExpectDrawn(rig);
            EXPECT_GE(state.progress, lastProgress);
            lastProgress = state.progress;
            if (state.phase != phases.back()) phases.push_back(state.phase);
            return state.phase == WindowPhase::UpToDate;
        },
        10'000));
    EXPECT_EQ(phases, (std::vector<WindowPhase>{WindowPhase::Ready, WindowPhase::Downloading, WindowPhase::Waiting,
                                                WindowPhase::UpToDate}));
    EXPECT_EQ(rig.host.State().release, 0x0205);
    EXPECT_EQ(rig.host.State().progress, 100) << "the bar keeps its place";
    EXPECT_EQ(rig.host.State().lastMessage, "");
}

TEST(WindowState, WhatEachDeviceAndEachFailureLeaves) {
    struct Case {
        const char* scenario;
        bool press;  // Update FW, then run the download out
        WindowPhase phase;
        bool updateEnabled;
        const char* lastMessage;
        const char* stateLine;
    } cases[] = {
        {"at=100000", false, WindowPhase::Waiting, false, "", "Waiting..."},
        {"rel=0x0144", false, WindowPhase::UpToDate, false, "", "FW up to date"},
        {"rel=0x0136", false, WindowPhase::NotSupported, false, "", "HW not supported, can not update"},
        {"pid=0x1002,class=none,rel=0x0204", false, WindowPhase::Ready, true, "", "FW ready to update"},
        // A download that cannot start leaves the device ready, the button off.
        {"max=100", true, WindowPhase::Ready, false,
         "File size mismatch, Device reports 100 file length, aborting download", "FW ready to update"},
        // One that fails on the way stays where it stopped.
        {"pid=0x1001,class=none,rel=0x0203,fail=3:5", true, WindowPhase::Downloading, false,
         "Programming failure, Device reports 5 error", "Downloading..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Rig rig(c.scenario);
        rig.Open();
        if (c.press) {
            ASSERT_TRUE(rig.PressUpdate());
            ASSERT_TRUE(rig.RunDownload());
        }
        const WindowState& state = rig.host.State();
        EXPECT_EQ(state.phase, c.phase);
        EXPECT_EQ(state.updateEnabled, c.updateEnabled);
        EXPECT_EQ(state.lastMessage, c.lastMessage);
        EXPECT_EQ(StateLineOf(state), c.stateLine);
        ExpectDrawn(rig);
    }
}

}  // namespace
}  // namespace tolv::test
