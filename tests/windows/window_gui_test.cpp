// The window programs as a user meets them, under Wine and a virtual X
// display: the demo and the tool are started as processes, their window is
// found by its caption and read and clicked through the Win32 API only.
// Each state is saved as a screenshot (BMP; the script that runs this turns
// them into PNGs). The host itself is also run in this process, with a
// counting timer resolution.
//
// usage: win32_window_gui_tests [gtest options] BINDIR SHOTDIR
#include <windows.h>

#include <commctrl.h>
#include <mmsystem.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/diagnostics.h"
#include "device/windows/win_text.h"
#include "gui_support.h"
#include "tolv_config.h"
#include "ui/main_dialog.h"
#include "ui/win32/win32_window_host.h"

namespace {

using namespace tolv::guitest;

// The kind-3 image is 28,672 bytes in blocks of 32.
constexpr int kKind3Blocks = 896;

HWND FindMainWindow(DWORD process) { return FindTopWindow(process, L"Tolv_update"); }

struct View {
    std::wstring device;
    std::wstring state;
    bool buttonEnabled = false;
    int progress = -1;

    std::string Describe() const {
        return "device \"" + Utf8(device) + "\", state \"" + Utf8(state) + "\", button " +
               (buttonEnabled ? "enabled" : "disabled") + ", progress " + std::to_string(progress);
    }
};

View Read(HWND dialog) {
    View view;
    // GetDlgItemTextW waits for the window as long as it takes; ask first
    // whether it answers at all, so that a hung program fails the test
    // instead of stopping it.
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored)) {
        view.device = view.state = L"(the window does not answer)";
        return view;
    }
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, tolv::IDC_DEVICE_TEXT, text, 256);
    view.device = text;
    text[0] = 0;
    GetDlgItemTextW(dialog, tolv::IDC_STATE_TEXT, text, 256);
    view.state = text;
    view.buttonEnabled = IsWindowEnabled(GetDlgItem(dialog, tolv::IDC_UPDATE_FW)) != 0;
    DWORD_PTR position = 0;
    if (SendMessageTimeoutW(GetDlgItem(dialog, tolv::IDC_PROGRESS), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000,
                            &position)) {
        view.progress = static_cast<int>(position);
    }
    return view;
}

// Polls the window every couple of milliseconds until the view satisfies
// done; the last view is left in seen either way.
bool WaitForView(HWND dialog, const std::function<bool(const View&)>& done, DWORD timeoutMs, View& seen) {
    const double end = NowMs() + timeoutMs;
    do {
        seen = Read(dialog);
        if (done(seen)) return true;
        Sleep(2);
    } while (NowMs() < end);
    return false;
}

std::wstring Demo() { return g_binDir + L"\\Tolv_update_demo.exe"; }
std::wstring Tool() { return g_binDir + L"\\Tolv_update.exe"; }

const std::wstring kNotFound = L"Device Not Found";
const std::wstring kWaiting = L"Waiting...";

bool IsWaiting(const View& v) { return v.device == kNotFound && v.state == kWaiting && !v.buttonEnabled; }

int Progress(HWND dialog) {
    DWORD_PTR position = 0;
    if (!SendMessageTimeoutW(GetDlgItem(dialog, tolv::IDC_PROGRESS), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000,
                             &position)) {
        return -1;
    }
    return static_cast<int>(position);
}

// The demo's window once its device is ready to update; null, with the test
// failed, when it never gets there.
HWND WaitUntilReady(const Process& demo) {
    const HWND dialog = FindMainWindow(demo.Id());
    if (dialog == nullptr) {
        ADD_FAILURE() << "no window captioned Tolv_update";
        return nullptr;
    }
    View seen;
    if (!WaitForView(
            dialog, [](const View& v) { return v.buttonEnabled; }, kStateTimeoutMs, seen)) {
        ADD_FAILURE() << "never ready; last seen: " << seen.Describe();
        return nullptr;
    }
    return dialog;
}

TEST(DemoWindow, UpdatesADeviceFromWaitingToUpToDate) {
    // Plugged in after four seconds, so the window is surely up before it.
    Process demo(Demo(), L"--simulate class=3,rel=0x0137,at=4000");
    ASSERT_TRUE(demo.Started());
    const HWND dialog = FindMainWindow(demo.Id());
    ASSERT_NE(dialog, nullptr) << "no window captioned Tolv_update";
    SetForegroundWindow(dialog);

    View seen = Read(dialog);
    EXPECT_TRUE(IsWaiting(seen)) << seen.Describe();
    EXPECT_EQ(seen.progress, 0);
    // The page: grey behind the controls, and the OK button in the lower
    // right corner.
    EXPECT_EQ(ScreenPixelInClient(dialog, 4, 4), RGB(211, 211, 211));
    const HWND ok = GetDlgItem(dialog, IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(WindowText(ok), L"OK");
    SaveScreenshot(dialog, "windows-waiting");

    const std::wstring deviceLine = L"Device Connected - FW Version:  1.37";
    ASSERT_TRUE(WaitForView(
        dialog,
        [&](const View& v) { return v.device == deviceLine && v.state == L"FW ready to update" && v.buttonEnabled; },
        kStateTimeoutMs, seen))
        << "never ready; last seen: " << seen.Describe();
    SaveScreenshot(dialog, "windows-ready");

    Click(GetDlgItem(dialog, tolv::IDC_UPDATE_FW));
    const double started = NowMs();
    seen = Read(dialog);
    EXPECT_EQ(seen.state, L"Downloading...") << seen.Describe();
    EXPECT_FALSE(seen.buttonEnabled);

    // Only the bar is asked, as often as it can be: the last tick sets 100
    // and then holds the window for the finish command's pauses, so the
    // moment 100 was reached is when the question that got it was asked.
    const HWND bar = GetDlgItem(dialog, tolv::IDC_PROGRESS);
    double reached = 0;
    int position = -1;
    bool shotHalfway = false;
    const double giveUp = started + 120'000;
    while (NowMs() < giveUp) {
        const double asked = NowMs();
        DWORD_PTR reply = 0;
        if (SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &reply)) {
            position = static_cast<int>(reply);
        }
        if (position == 100) {
            reached = asked;
            break;
        }
        if (!shotHalfway && position >= 50) {
            shotHalfway = true;
            seen = Read(dialog);
            EXPECT_EQ(seen.state, L"Downloading...") << seen.Describe();
            EXPECT_FALSE(seen.buttonEnabled);
            SaveScreenshot(dialog, "windows-downloading");
        }
        Sleep(1);
    }
    ASSERT_EQ(position, 100) << "the bar never reached 100; last seen: " << Read(dialog).Describe();
    const double blockPhaseMs = reached - started;
    std::printf(
        "kind-3 download under Wine: block phase %.0f ms for %d blocks, mean tick %.2f ms, "
        "%.3f x %d x 10 ms\n",
        blockPhaseMs, kKind3Blocks, blockPhaseMs / kKind3Blocks, blockPhaseMs / (kKind3Blocks * 10.0), kKind3Blocks);

    // The device restarts: the window waits for it, then finds the new
    // firmware.
    ASSERT_TRUE(WaitForView(dialog, IsWaiting, kStateTimeoutMs, seen))
        << "never back to waiting; last seen: " << seen.Describe();
    EXPECT_EQ(seen.progress, 100) << "the bar is left as the download left it";
    SaveScreenshot(dialog, "windows-restarting");
    ASSERT_TRUE(WaitForView(
        dialog,
        [](const View& v) {
            return v.device == L"Device Connected - FW Version:  1.44" && v.state == L"FW up to date";
        },
        kStateTimeoutMs, seen))
        << "never up to date; last seen: " << seen.Describe();
    EXPECT_FALSE(seen.buttonEnabled);
    SaveScreenshot(dialog, "windows-up-to-date");

    // Made larger, the window keeps its OK button in the corner.
    RECT before{};
    GetWindowRect(dialog, &before);
    RECT clientBefore{};
    GetClientRect(dialog, &clientBefore);
    SetWindowPos(dialog, nullptr, 0, 0, before.right - before.left + 120, before.bottom - before.top + 80,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_ASYNCWINDOWPOS);
    RECT client{};
    RECT button{};
    const auto measure = [&] {
        GetClientRect(dialog, &client);
        GetWindowRect(ok, &button);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&button), 2);
    };
    const double resizeEnd = NowMs() + kStateTimeoutMs;
    do {
        Sleep(20);
        measure();
    } while (NowMs() < resizeEnd && (client.right == clientBefore.right || client.right - button.right != 12));
    EXPECT_EQ(client.right - clientBefore.right, 120) << "the window was not resized";
    EXPECT_EQ(button.right - button.left, 100);
    EXPECT_EQ(client.right - button.right, 12);
    EXPECT_EQ(client.bottom - button.bottom, 12);
    SaveScreenshot(dialog, "windows-resized");

    Click(ok);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "OK did not end the program";
}

TEST(DemoWindow, FailedDownloadShowsAMessageBoxOwnedByTheWindow) {
    Process demo(Demo(), L"--simulate class=3,rel=0x0137,fail=5:5");
    ASSERT_TRUE(demo.Started());
    const HWND dialog = WaitUntilReady(demo);
    ASSERT_NE(dialog, nullptr);

    Click(GetDlgItem(dialog, tolv::IDC_UPDATE_FW));
    const HWND box = FindMessageBox(demo.Id(), dialog, kStateTimeoutMs);
    ASSERT_NE(box, nullptr) << "no message box; window: " << Read(dialog).Describe();
    EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
    EXPECT_EQ(WindowText(box), L"Tolv_update_demo");
    EXPECT_EQ(BoxText(box), L"Programming failure, Device reports 5 error");
    auto buttons = BoxButtons(box);
    ASSERT_EQ(buttons.size(), 1u);
    ASSERT_TRUE(buttons.count(L"OK"));
    SaveScreenshot(box, "windows-failure-message");

    Click(buttons[L"OK"]);
    EXPECT_TRUE(WaitUntilGone(box)) << "the message box stayed";
    const View seen = Read(dialog);
    EXPECT_EQ(seen.state, L"Downloading...") << "the state line keeps its last text";
    EXPECT_FALSE(seen.buttonEnabled);
    SaveScreenshot(dialog, "windows-after-failure");

    // The close box ends the dialog, and with it the program.
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "the close box did not end the program";
}

// Pulled out while it restarts, and a kind-3 device already up to date
// plugged into its port: a box says so before anything of that device is
// shown, and the window shows it as itself only once the box is closed.
TEST(DemoWindow, AnotherDeviceBackInTheUpdatedOnesPlaceIsSaidBeforeItsStatus) {
    Process demo(Demo(),
                 L"--simulate pid=0x1001,class=none,rel=0x0203,block=35,port=1,reboot=40000,leave=9000;"
                 L"pid=0x1023,rel=0x0144,port=1,at=9500");
    ASSERT_TRUE(demo.Started());
    const HWND dialog = WaitUntilReady(demo);
    ASSERT_NE(dialog, nullptr);

    Click(GetDlgItem(dialog, tolv::IDC_UPDATE_FW));
    View seen;
    ASSERT_TRUE(WaitForView(
        dialog, [](const View& v) { return v.progress == 100; }, 60'000, seen))
        << seen.Describe();
    // Every view until the box: none of them of the other device.
    std::vector<std::wstring> shown;
    HWND box = nullptr;
    const double giveUp = NowMs() + 60'000;
    while (box == nullptr && NowMs() < giveUp) {
        seen = Read(dialog);
        for (const std::wstring& line : {seen.device, seen.state}) {
            if (std::find(shown.begin(), shown.end(), line) == shown.end()) shown.push_back(line);
        }
        box = FindMessageBox(demo.Id(), dialog, 5);
    }
    ASSERT_NE(box, nullptr) << "no message box; window: " << Read(dialog).Describe();
    EXPECT_EQ(BoxText(box),
              L"another device came back after the update: at port:1 is now a kind-3 device (product 0x1023), not the "
              L"kind-2 device (product 0x1001) that was sent the firmware; whether that device took the update is "
              L"not known");
    seen = Read(dialog);
    EXPECT_TRUE(IsWaiting(seen)) << "behind the box: " << seen.Describe();
    EXPECT_EQ(std::find(shown.begin(), shown.end(), L"FW up to date"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), L"Device Connected - FW Version:  1.44"), shown.end());
    SaveScreenshot(box, "windows-another-device-back");

    auto buttons = BoxButtons(box);
    ASSERT_TRUE(buttons.count(L"OK"));
    Click(buttons[L"OK"]);
    EXPECT_TRUE(WaitUntilGone(box)) << "the message box stayed";
    ASSERT_TRUE(WaitForView(
        dialog,
        [](const View& v) {
            return v.device == L"Device Connected - FW Version:  1.44" && v.state == L"FW up to date";
        },
        kStateTimeoutMs, seen))
        << seen.Describe();
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "the close box did not end the program";
}

TEST(DemoWindow, ClosingDuringADownloadAsksFirstAndTheDownloadGoesOnMeanwhile) {
    // 1,792 blocks of 16 bytes: time for every way of closing during it.
    Process demo(Demo(), L"--simulate class=3,rel=0x0137,block=16");
    ASSERT_TRUE(demo.Started());
    const HWND dialog = WaitUntilReady(demo);
    ASSERT_NE(dialog, nullptr);
    View seen;
    EXPECT_EQ(QueryEndSession(dialog), TRUE) << "no download yet: nothing to hold the session for";

    Click(GetDlgItem(dialog, tolv::IDC_UPDATE_FW));
    ASSERT_TRUE(WaitForView(
        dialog, [](const View& v) { return v.progress > 0; }, kStateTimeoutMs, seen))
        << seen.Describe();

    struct Way {
        const char* name;
        std::function<void()> close;
    } ways[] = {
        {"OK", [&] { PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); }},
        {"Esc", [&] { PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"close box", [&] { PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    const std::wstring question =
        L"A firmware download is running. Closing now leaves the device with an incomplete firmware. Close anyway?";
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.close();
        const HWND box = FindMessageBox(demo.Id(), dialog, kStateTimeoutMs);
        ASSERT_NE(box, nullptr) << "no question; window: " << Read(dialog).Describe();
        EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
        EXPECT_EQ(WindowText(box), L"Tolv_update_demo");
        EXPECT_EQ(BoxText(box), question);
        auto buttons = BoxButtons(box);
        ASSERT_EQ(buttons.size(), 2u);
        ASSERT_TRUE(buttons.count(L"Yes") && buttons.count(L"No"));
        EXPECT_EQ(GetWindowLongW(buttons[L"No"], GWL_STYLE) & BS_DEFPUSHBUTTON, BS_DEFPUSHBUTTON)
            << "No must be the default";
        if (std::string(way.name) == "OK") SaveScreenshot(box, "windows-close-question");

        // The ticks go on under the question.
        const int atOpen = Progress(dialog);
        const double end = NowMs() + kStateTimeoutMs;
        while (Progress(dialog) == atOpen && NowMs() < end) Sleep(20);
        EXPECT_GT(Progress(dialog), atOpen) << "the download stood still while the question was open";
        EXPECT_TRUE(IsWindow(box));

        Click(buttons[L"No"]);
        EXPECT_TRUE(WaitUntilGone(box));
        EXPECT_EQ(demo.WaitForExit(0), -1) << "No ended the program";
        seen = Read(dialog);
        EXPECT_EQ(seen.state, L"Downloading...") << seen.Describe();
    }

    // The session's end is held back, without a question: the system shows
    // the reason itself.
    EXPECT_EQ(QueryEndSession(dialog), FALSE);
    EXPECT_EQ(FindMessageBox(demo.Id(), dialog, 300), nullptr);
    EXPECT_EQ(demo.WaitForExit(0), -1);

    // Yes ends the program, the download unfinished.
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    const HWND box = FindMessageBox(demo.Id(), dialog, kStateTimeoutMs);
    ASSERT_NE(box, nullptr);
    const int progress = Progress(dialog);
    EXPECT_LT(progress, 100) << "the download ended before all ways of closing were tried";
    Click(BoxButtons(box)[L"Yes"]);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0) << "Yes did not end the program";
}

TEST(DemoWindow, ByDefaultAKind3DeviceAt137ArrivesAfterASecond) {
    Process demo(Demo(), L"");
    ASSERT_TRUE(demo.Started());
    const HWND dialog = FindMainWindow(demo.Id());
    ASSERT_NE(dialog, nullptr) << "no window captioned Tolv_update";
    View seen;
    ASSERT_TRUE(WaitForView(
        dialog,
        [](const View& v) {
            return v.device == L"Device Connected - FW Version:  1.37" && v.state == L"FW ready to update" &&
                   v.buttonEnabled;
        },
        kStateTimeoutMs, seen))
        << "never ready; last seen: " << seen.Describe();
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 0);
}

TEST(DemoWindow, BadScenarioIsReportedWithTheParsersWords) {
    Process demo(Demo(), L"--simulate colour=blue");
    ASSERT_TRUE(demo.Started());
    const HWND box = FindMessageBox(demo.Id(), nullptr, kStartTimeoutMs);
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_EQ(WindowText(box), L"Tolv_update_demo");
    const std::wstring text = BoxText(box);
    EXPECT_EQ(text.rfind(L"--simulate: ", 0), 0u) << Utf8(text);
    EXPECT_NE(text.find(L"colour"), std::wstring::npos) << Utf8(text);
    for (const HWND b : Children(box, L"Button")) {
        if (IsWindowVisible(b)) Click(b);
    }
    EXPECT_EQ(demo.WaitForExit(kExitTimeoutMs), 64);
}

TEST(ToolWindow, OpensWaitingWhenNoDeviceIsThere) {
    Process tool(Tool(), L"");
    ASSERT_TRUE(tool.Started());
    const HWND dialog = FindMainWindow(tool.Id());
    ASSERT_NE(dialog, nullptr) << "no window captioned Tolv_update";
    View seen = Read(dialog);
    EXPECT_TRUE(IsWaiting(seen)) << seen.Describe();
    // Still waiting after several polls.
    Sleep(1000);
    seen = Read(dialog);
    EXPECT_TRUE(IsWaiting(seen)) << seen.Describe();
    EXPECT_EQ(seen.progress, 0);
    SaveScreenshot(dialog, "windows-tool-waiting");

    // Esc is Cancel.
    PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(tool.WaitForExit(kExitTimeoutMs), 0) << "Cancel did not end the program";
}

// The window's logic on simulated devices, for a host run in this process.
struct SimulatedDialog {
    SimulatedDialog(tolv::WindowHost& host, const std::string& scenario)
        : choice(tolv::app::MakePlatform(&scenario, clock)) {
        if (!choice.platform) return;
        dialog = std::make_unique<tolv::CTolv_updateDlg>(host, *choice.platform, clock, diagnostics,
                                                         tolv::kSupportedVendorId);
    }
    tolv::SteadyClock clock;
    tolv::app::PlatformChoice choice;
    tolv::NullSink diagnostics;
    std::unique_ptr<tolv::CTolv_updateDlg> dialog;  // null for a bad scenario
};

// The host in this process: its claim on the timer resolution is made once
// per run of the download timer and given back exactly once, also when the
// window closes with the timer running; a hand-over posted after the window
// has gone is dropped.
TEST(Win32WindowHost, BalancesTheTimerResolutionAndDropsLatePosts) {
    std::atomic<int> raised{0};
    std::atomic<int> restored{0};
    tolv::win::Win32WindowHost host(GetModuleHandleW(nullptr), L"host_test",
                                    tolv::win::TimerResolution{[&] { ++raised; }, [&] { ++restored; }});
    SimulatedDialog simulated(host, "at=100000");
    ASSERT_TRUE(simulated.dialog);
    tolv::CTolv_updateDlg& dialog = *simulated.dialog;

    std::vector<std::pair<int, int>> counts;  // raised, restored after each step
    std::thread driver([&] {
        const HWND window = FindMainWindow(GetCurrentProcessId());
        if (window == nullptr) return;
        host.PostToUiThread([&] {
            const auto note = [&] { counts.emplace_back(raised.load(), restored.load()); };
            host.StartTimer(tolv::DOWNLOAD_TIMER_ID, tolv::kDownloadPeriodMs);
            host.StartTimer(tolv::DOWNLOAD_TIMER_ID, tolv::kDownloadPeriodMs);
            note();
            host.StopTimer(tolv::DOWNLOAD_TIMER_ID);
            host.StopTimer(tolv::DOWNLOAD_TIMER_ID);
            host.StopTimer(tolv::POLL_TIMER_ID);
            note();
            host.StartTimer(tolv::DOWNLOAD_TIMER_ID, tolv::kDownloadPeriodMs);
            note();
            PostMessageW(host.Window(), WM_COMMAND, IDCANCEL, 0);
        });
    });
    host.RunModal(dialog);
    driver.join();

    const std::vector<std::pair<int, int>> expected = {{1, 0}, {1, 1}, {2, 1}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(raised.load(), 2);
    EXPECT_EQ(restored.load(), 2) << "closing with the download timer running must give the resolution back";

    bool ran = false;
    std::thread late([&] { host.PostToUiThread([&] { ran = true; }); });
    late.join();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_FALSE(ran);
}

// The host in this process: the session's end is held back with the
// question's words from the start of the download until its end, and the
// window answers the system accordingly.
TEST(Win32WindowHost, HoldsTheSessionsEndForTheDownload) {
    std::mutex mutex;
    std::vector<std::wstring> calls;  // "create: reason" and "destroy"
    const auto note = [&](std::wstring call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    };
    tolv::win::Win32WindowHost host(
        GetModuleHandleW(nullptr), L"host_test", tolv::win::SystemTimerResolution(),
        tolv::win::SessionEndBlock{[&](HWND, const std::wstring& reason) { note(L"create: " + reason); },
                                   [&](HWND) { note(L"destroy"); }});
    // 171 blocks of 35 bytes.
    SimulatedDialog simulated(host, "pid=0x1001,class=none,rel=0x0203,block=35");
    ASSERT_TRUE(simulated.dialog);
    tolv::CTolv_updateDlg& dialog = *simulated.dialog;

    std::vector<LRESULT> answers;  // before, during, after the download
    std::vector<std::wstring> callsDuring;
    std::thread driver([&] {
        const HWND window = FindMainWindow(GetCurrentProcessId());
        if (window == nullptr) return;
        answers.push_back(QueryEndSession(window));
        PostMessageW(GetDlgItem(window, tolv::IDC_UPDATE_FW), BM_CLICK, 0, 0);
        View seen;
        WaitForView(
            window, [](const View& v) { return v.progress > 0; }, kStateTimeoutMs, seen);
        answers.push_back(QueryEndSession(window));
        {
            std::lock_guard lock(mutex);
            callsDuring = calls;
        }
        // The finish command: the device goes, and the window waits.
        WaitForView(window, IsWaiting, kStateTimeoutMs, seen);
        answers.push_back(QueryEndSession(window));
        PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    });
    host.RunModal(dialog);
    driver.join();

    const std::wstring create = L"create: " + tolv::win::Widen(tolv::kTextCloseDuringDownload);
    EXPECT_EQ(callsDuring, std::vector<std::wstring>{create});
    EXPECT_EQ(calls, (std::vector<std::wstring>{create, L"destroy"}));
    EXPECT_EQ(answers, (std::vector<LRESULT>{TRUE, FALSE, TRUE}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [gtest options] BINDIR SHOTDIR\n", argv[0]);
        return 64;
    }
    g_binDir = tolv::win::Widen(argv[1]);
    g_shotDir = tolv::win::Widen(argv[2]);
    CreateDirectoryW(g_shotDir.c_str(), nullptr);
    // Sleep to the millisecond, so that the polls of the window do not
    // blur the timings they take.
    timeBeginPeriod(1);
    const int result = RUN_ALL_TESTS();
    timeEndPeriod(1);
    return result;
}
