// The Qt window on simulated devices, in real time on Qt's offscreen
// platform: what the user sees through a whole update, the message boxes,
// and the ways the window closes. Each state is also saved as a screenshot
// (TOLV_SCREENSHOT_DIR) for the README.
#include <gtest/gtest.h>

#include <csignal>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "support/test_rig.h"
#include "ui/qt/qt_window_host.h"
#include "update/download.h"
#include "update/identify.h"

namespace tolv::test {
namespace {

// Only guards against a hang; the states come far sooner.
constexpr int kPatienceMs = 15'000;

// A kind-2 device with the smallest image: 171 blocks of 35 bytes, about 2 s
// of ticks.
constexpr const char* kSmallKind2 = "pid=0x1001,class=none,rel=0x0203,block=35";

// The format comes from the .png suffix. mkpath makes missing parent folders and is content when
// the folder is already there. TOLV_SCREENSHOT_DIR must be a string literal, since it is joined to
// its neighbours at compile time. A picture that can't be saved fails the test but lets it go on.
void SaveScreenshot(const QPixmap& picture, const char* name) {
    QDir().mkpath(QStringLiteral(TOLV_SCREENSHOT_DIR));
    const QString path = QStringLiteral(TOLV_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name));
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

// The window on a simulated platform in real time, with its monitors kept
// for joining.
struct QtRig {
    explicit QtRig(const std::string& scenario) {
        sim::Scenario parsed = ScenarioOf(scenario);
        // Counted before the scenario is moved from on the next line; the destructor needs the
        // number to unplug every device.
        interfaces = parsed.devices.size();
        sim = std::make_unique<sim::SimulatedPlatform>(std::move(parsed), clock, app::CatalogFirmwareModel());
        window = std::make_unique<qt::QtWindowHost>();
        // The threads the dialog starts come from this starter, which is how the destructor can
        // join them all.
        dialog = std::make_unique<CTolv_updateDlg>(*window, *sim, clock, diagnostics, kTestVendorId, threads.Starter());
        window->SetDialog(dialog.get());
        window->EndOnTermination();
    }
    ~QtRig() {
        // Wake every monitor still reading and wait for it; its hand-over
        // goes with the window.
        for (std::size_t i = 0; i < interfaces; ++i) sim->Unplug(i);
        // Has to follow the unplugging: a monitor still blocked in a read would keep the join
        // waiting.
        threads.JoinAll();
        // Dialog and window hold on to each other, so the window's pointer is cleared before the
        // dialog goes, and the window goes last because the dialog was built on it.
        window->SetDialog(nullptr);
        dialog.reset();
        window.reset();
        // Looked at last, with the threads joined and the dialog gone, so that breaches during the
        // shutdown count too.
        EXPECT_TRUE(sim->Violations().empty()) << ::testing::PrintToString(sim->Violations());
    }

    // A device present from the start must be found before this returns: the failure and closing
    // tests check for the ready state or an enabled button straight afterwards, without another
    // wait.
    void Open() {
        dialog->OnInitDialog();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // These casts give null when the control with that id is of another class, and the callers use
    // the result unchecked, so ids and widget types must stay in step.
    QLabel* DeviceText() const { return qobject_cast<QLabel*>(window->Control(IDC_DEVICE_TEXT)); }
    QLabel* StateText() const { return qobject_cast<QLabel*>(window->Control(IDC_STATE_TEXT)); }
    QProgressBar* Progress() const { return qobject_cast<QProgressBar*>(window->Control(IDC_PROGRESS)); }
    QPushButton* UpdateFw() const { return qobject_cast<QPushButton*>(window->Control(IDC_UPDATE_FW)); }
    std::string DeviceLine() const { return DeviceText()->text().toStdString(); }
    std::string StateLine() const { return StateText()->text().toStdString(); }
    // qWaitFor keeps the event loop turning, so timers and hand-overs run while the test waits.
    // The text must match exactly; false means that the patience ran out.
    bool WaitForState(const std::string& state) {
        return QTest::qWaitFor([&] { return StateLine() == state; }, kPatienceMs);
    }
    // The line is shown whole, not cut off at the control's edge.
    static bool Fits(const QLabel* label) {
        return label->fontMetrics().horizontalAdvance(label->text()) <= label->width();
    }

    // Members are destroyed in reverse order, so the clock and the diagnostics, which the platform
    // and the dialog are built on, must stay declared ahead of them.
    SteadyClock clock;
    MemorySink diagnostics;
    std::size_t interfaces = 0;
    std::unique_ptr<sim::SimulatedPlatform> sim;
    JoiningThreads threads;
    std::unique_ptr<qt::QtWindowHost> window;
    std::unique_ptr<CTolv_updateDlg> dialog;
};

// Watches for the window's modal message box, notes what it showed, lets the
// caller look at it, and presses its OK button: a box left open would block
// the test.
class MessageBoxWatcher {
public:
    // Copied while the box is open, so that the test can compare the values after the box has
    // closed.
    struct Seen {
        QString caption;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        bool modal;
    };

    explicit MessageBoxWatcher(std::function<void(QMessageBox&)> look = nullptr) : look_(std::move(look)) {
        // A modal box runs an event loop of its own, in which this timer still fires. The callback
        // therefore runs while the code that opened the box is waiting for its answer.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) return;
            // Noted before the click, which closes the box; the next tick then finds no box, so
            // each one is listed once.
            seen_.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->isModal()});
            if (look_) look_(*box);
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start(20);
    }
    const std::vector<Seen>& SeenBoxes() const { return seen_; }

private:
    QTimer timer_;
    std::function<void(QMessageBox&)> look_;
    std::vector<Seen> seen_;
};

TEST(QtWindowTest, UpdateFromWaitingToUpToDate) {
    // The late arrival leaves time to check the waiting state before the poll finds the device.
    QtRig rig(std::string(kSmallKind2) + ",at=300");
    std::vector<int> progress;
    // Connected before the window opens, so that no change of the bar is missed by the check for
    // order further down.
    QObject::connect(rig.Progress(), &QProgressBar::valueChanged, [&](int value) { progress.push_back(value); });
    rig.Open();

    // Waiting.
    EXPECT_EQ(rig.window->windowTitle(), "Tolv_update");
    EXPECT_EQ(rig.DeviceLine(), kTextDeviceNotFound);
    EXPECT_EQ(rig.StateLine(), kTextWaiting);
    EXPECT_FALSE(rig.UpdateFw()->isEnabled());
    EXPECT_EQ(rig.Progress()->value(), 0);
    EXPECT_TRUE(rig.window->TimerRunning(POLL_TIMER_ID));
    SaveScreenshot(rig.window->grab(), "waiting");

    // The device is plugged in and found by the poll.
    ASSERT_TRUE(rig.WaitForState(kTextReadyToUpdate)) << rig.StateLine();
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  2.03");
    EXPECT_TRUE(rig.UpdateFw()->isEnabled());
    EXPECT_FALSE(rig.window->TimerRunning(POLL_TIMER_ID));
    EXPECT_TRUE(QtRig::Fits(rig.DeviceText())) << "the device line is cut off";
    SaveScreenshot(rig.window->grab(), "ready");

    QTest::mouseClick(rig.UpdateFw(), Qt::LeftButton);
    // No wait is needed here: mouseClick delivers its events directly, so the button's handler has
    // already run.
    EXPECT_EQ(rig.StateLine(), kTextDownloading);
    EXPECT_FALSE(rig.UpdateFw()->isEnabled());
    EXPECT_TRUE(rig.window->TimerRunning(DOWNLOAD_TIMER_ID));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Progress()->value() >= 40; }, kPatienceMs));
    SaveScreenshot(rig.window->grab(), "downloading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Progress()->value() == 100; }, kPatienceMs));
    // Equal neighbours pass; the check fails only if the bar ever went back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);

    // The device restarts with its new firmware: gone, then back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.DeviceLine() == kTextDeviceNotFound; }, kPatienceMs));
    EXPECT_EQ(rig.StateLine(), kTextWaiting);
    EXPECT_FALSE(rig.UpdateFw()->isEnabled());
    EXPECT_EQ(rig.Progress()->value(), 100) << "losing the device leaves the bar alone";
    ASSERT_TRUE(rig.WaitForState(kTextUpToDate)) << rig.StateLine();
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  2.05");
    EXPECT_FALSE(rig.UpdateFw()->isEnabled());
    EXPECT_FALSE(rig.window->TimerRunning(DOWNLOAD_TIMER_ID));
    SaveScreenshot(rig.window->grab(), "up-to-date");
    // One write for each block of the image: 170 blocks of 35 bytes hold 5950 bytes, too few, and
    // 171 hold 5985.
    EXPECT_EQ(rig.sim->Record(0).writeBlocks, 171);
}

// Pulled out while it restarts, and a kind-3 device already up to date
// plugged into its port: before anything of that device is shown, a box
// says it is not the one updated; the window meanwhile stays on the going of
// the one it updated, and shows the other as itself only after the box.
TEST(QtWindowTest, AnotherDeviceBackInTheUpdatedOnesPlaceIsSaidBeforeItsStatus) {
    QtRig rig(std::string(kSmallKind2) + ",port=1,reboot=6000,leave=3500;pid=0x1023,rel=0x0144,port=1,at=3700");
    struct AtTheBox {
        std::string device, state;
    };
    std::vector<AtTheBox> atTheBox;
    MessageBoxWatcher watcher([&](QMessageBox&) { atTheBox.push_back({rig.DeviceLine(), rig.StateLine()}); });
    // Every line the window shows between the click and the box.
    std::vector<std::string> shown;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!watcher.SeenBoxes().empty()) return;
        for (const std::string& line : {rig.DeviceLine(), rig.StateLine()}) {
            if (std::find(shown.begin(), shown.end(), line) == shown.end()) shown.push_back(line);
        }
    });
    rig.Open();
    ASSERT_EQ(rig.StateLine(), kTextReadyToUpdate);
    sampler.start(5);
    QTest::mouseClick(rig.UpdateFw(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.Progress()->value() == 100; }, kPatienceMs));
    ASSERT_LT(rig.clock.NowMs(), 3500u) << "the download outlasted the device";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.SeenBoxes().empty(); }, kPatienceMs)) << rig.StateLine();
    const MessageBoxWatcher::Seen& seen = watcher.SeenBoxes().front();
    EXPECT_EQ(seen.text,
              "another device came back after the update: at port:1 is now a kind-3 device (product 0x1023), not the "
              "kind-2 device (product 0x1001) that was sent the firmware; whether that device took the update is not "
              "known");
    EXPECT_TRUE(seen.modal);
    ASSERT_EQ(atTheBox.size(), 1u);
    EXPECT_EQ(atTheBox[0].device, kTextDeviceNotFound);
    EXPECT_EQ(atTheBox[0].state, kTextWaiting);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), kTextUpToDate), shown.end()) << ::testing::PrintToString(shown);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "Device Connected - FW Version:  1.44"), shown.end())
        << ::testing::PrintToString(shown);

    // Then the other device, as what it is; it was sent nothing.
    ASSERT_TRUE(rig.WaitForState(kTextUpToDate)) << rig.StateLine();
    EXPECT_EQ(rig.DeviceLine(), "Device Connected - FW Version:  1.44");
    EXPECT_EQ(watcher.SeenBoxes().size(), 1u);
    EXPECT_EQ(rig.sim->Record(0).writeBlocks, 171);
    EXPECT_EQ(rig.sim->Record(0).finishes, 1);
    EXPECT_EQ(rig.sim->Record(1).writeBlocks + rig.sim->Record(1).commits + rig.sim->Record(1).finishes, 0);
}

// The scenario is appended to kSmallKind2, so it has to begin with a comma.
struct FailureCase {
    const char* name;
    const char* scenario;
    const char* message;
    const char* stateAfter;  // the state line once the box is closed
    const char* screenshot;  // nullptr: none
};

// The state line tells how far each attempt came. A refused block strikes once the download is
// running, so the line stays at downloading; without the sizes the download never gets that far,
// and the line still says ready.
const FailureCase kFailures[] = {
    {"block refused", ",fail=5:5", "Programming failure, Device reports 5 error", kTextDownloading, "message"},
    {"no sizes", ",info=none", kMsgUnableToGetInfo, kTextReadyToUpdate, nullptr},
};

TEST(QtWindowTest, FailuresShowAModalMessageBoxWithTheProgramsName) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        QtRig rig(std::string(kSmallKind2) + c.scenario);
        rig.Open();
        ASSERT_EQ(rig.StateLine(), kTextReadyToUpdate);
        // Set up before the click, because the box may open inside it, and then the click would
        // not return until something pressed OK.
        MessageBoxWatcher watcher([&](QMessageBox& box) {
            if (c.screenshot == nullptr) return;
            // The window with the box over its middle, as the user sees it.
            QPixmap picture = rig.window->grab();
            // The box is a window of its own and is not part of the main window's grab, so the two
            // pictures are put together by hand.
            const QPixmap boxPicture = box.grab();
            QPainter painter(&picture);
            const QPoint at((picture.width() - boxPicture.width()) / 2, (picture.height() - boxPicture.height()) / 2);
            painter.drawPixmap(at, boxPicture);
            painter.setPen(Qt::darkGray);
            // drawRect with a thin pen reaches one pixel beyond the rectangle's width. For a box
            // 200 wide at x = 126, covering 126 to 325, the lines fall on 125 and 326, just
            // outside the picture of the box.
            painter.drawRect(QRect(at, boxPicture.size()).adjusted(-1, -1, 0, 0));
            painter.end();
            SaveScreenshot(picture, c.screenshot);
        });

        QTest::mouseClick(rig.UpdateFw(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.SeenBoxes().empty(); }, kPatienceMs));
        // A reference into the watcher's vector, which a further box could make grow and move; it
        // is used only before the next wait.
        const MessageBoxWatcher::Seen& seen = watcher.SeenBoxes().front();
        // The program file's name; for this test program, its own.
        EXPECT_EQ(seen.caption, "qt_window_tests");
        EXPECT_EQ(seen.text, c.message);
        EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
        EXPECT_EQ(seen.buttons, QMessageBox::Ok);
        EXPECT_TRUE(seen.modal);

        // Closed: the download is over, and the button stays off until the
        // device has been lost and found again.
        QTest::qWait(100);
        // The wait spans about five of the watcher's 20 ms ticks, enough to notice a second box.
        EXPECT_EQ(watcher.SeenBoxes().size(), 1u);
        EXPECT_EQ(rig.StateLine(), c.stateAfter);
        EXPECT_FALSE(rig.UpdateFw()->isEnabled());
        EXPECT_FALSE(rig.window->TimerRunning(DOWNLOAD_TIMER_ID));
    }
}

// The ways a user closes the window, and what exec() returns for each.
struct CloseWay {
    const char* name;
    std::function<void(QtRig&)> act;
    int result;
};
// Shared by the test without a download and the one during a download. The Enter case is added
// only in the former.
const CloseWay kCloseWays[] = {
    {"OK button", [](QtRig& r) { QTest::mouseClick(r.window->OkButton(), Qt::LeftButton); }, QDialog::Accepted},
    {"Esc", [](QtRig& r) { QTest::keyClick(r.window.get(), Qt::Key_Escape); }, QDialog::Rejected},
    {"close box", [](QtRig& r) { r.window->close(); }, QDialog::Rejected},
    {"SIGTERM",
     [](QtRig& r) {
         // Read before the signal is raised, so that the wait below can't miss the increase.
         const int before = r.window->TerminationsWeighed();
         raise(SIGTERM);
         // The signal is dealt with from the event loop, not inside raise(). Waiting here makes
         // this way act like the others: when act returns, the closing has been decided, and
         // callers check the outcome at once.
         EXPECT_TRUE(QTest::qWaitFor([&] { return r.window->TerminationsWeighed() > before; }, kPatienceMs));
     },
     QDialog::Rejected},
};

TEST(QtWindowTest, OkEscAndTheCloseBoxEndTheWindowButEnterStartsNoUpdate) {
    std::vector<CloseWay> cases(std::begin(kCloseWays), std::end(kCloseWays));
    cases.push_back({"Enter: OK is the default button, Update FW is not",
                     [](QtRig& r) { QTest::keyClick(r.window.get(), Qt::Key_Return); }, QDialog::Accepted});
    for (const CloseWay& c : cases) {
        SCOPED_TRACE(c.name);
        QtRig rig(kSmallKind2);
        rig.Open();
        ASSERT_TRUE(rig.UpdateFw()->isEnabled());
        // The program runs the window with exec(); when it returns, the
        // program ends.
        QTimer::singleShot(0, [&] { c.act(rig); });
        QTimer guard;
        // Ends a window that would not close. The -1 equals neither Accepted (1) nor Rejected (0),
        // so the case fails instead of hanging.
        QObject::connect(&guard, &QTimer::timeout, [&] { rig.window->done(-1); });
        guard.start(kPatienceMs);
        EXPECT_EQ(rig.window->exec(), c.result);
        EXPECT_FALSE(rig.window->isVisible());
        EXPECT_EQ(rig.StateLine(), kTextReadyToUpdate);
        // With the unchanged state line, this shows that no way of closing, Enter included, set
        // off an update.
        EXPECT_EQ(rig.sim->Record(0).writeBlocks, 0);
    }
}

// Answers the close question once the download has been seen to move on
// while it was open (or after a few seconds, when it never did).
class QuestionAnswerer {
public:
    QuestionAnswerer(QtRig& rig, QMessageBox::StandardButton answer) : rig_(rig), answer_(answer) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        timer_.start(10);
    }
    struct Seen {
        QString caption;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        bool modal = false;
        bool movedOnWhileOpen = false;
    };
    const std::vector<Seen>& SeenBoxes() const { return seen_; }

private:
    // Runs every 10 ms. The first tick that sees a box notes it and the block count; later ticks
    // compare. If it opened at 40 blocks, the answer is held back until the count is 41 or more.
    void Look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            // Forgotten once closed, so that a later box counts as new even if it lands at the
            // same address.
            box_ = nullptr;
            return;
        }
        if (box != box_) {
            box_ = box;
            openedAt_ = rig_.sim->Record(0).writeBlocks;
            patience_.start();
            // The default button may be missing, which is noted as NoButton. The const_cast is
            // there because standardButton() takes a pointer to non-const.
            const QAbstractButton* standard = box->defaultButton();
            seen_.push_back({box->windowTitle(), box->text(), box->standardButtons(),
                             standard != nullptr ? box->standardButton(const_cast<QAbstractButton*>(standard))
                                                 : QMessageBox::NoButton,
                             box->isModal(), false});
        }
        seen_.back().movedOnWhileOpen = rig_.sim->Record(0).writeBlocks > openedAt_;
        // After five seconds the box is answered anyway, with movedOnWhileOpen still false, so a
        // stalled download shows up as a failed check and not as a hang.
        if (!seen_.back().movedOnWhileOpen && patience_.elapsed() < 5'000) return;
        if (QAbstractButton* button = box->button(answer_)) button->click();
    }

    QtRig& rig_;
    const QMessageBox::StandardButton answer_;
    QTimer timer_;
    // Kept only to tell one box from the next by its address; neither owned nor dereferenced.
    QMessageBox* box_ = nullptr;
    int openedAt_ = 0;
    QElapsedTimer patience_;
    std::vector<Seen> seen_;
};

TEST(QtWindowTest, ClosingDuringADownloadAsksFirstAndTheDownloadGoesOnMeanwhile) {
    for (const CloseWay& c : kCloseWays) {
        SCOPED_TRACE(c.name);
        // 746 blocks of 8 bytes: several seconds of download.
        QtRig rig("pid=0x1001,class=none,rel=0x0203,block=8");
        rig.Open();
        QTest::mouseClick(rig.UpdateFw(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.sim->Record(0).writeBlocks > 0; }, kPatienceMs));

        {
            // Lives in its own block because its timer must be gone before the second answerer
            // starts; otherwise it could answer No to the second question.
            QuestionAnswerer no(rig, QMessageBox::No);
            c.act(rig);
            ASSERT_EQ(no.SeenBoxes().size(), 1u);
            const QuestionAnswerer::Seen& seen = no.SeenBoxes().front();
            EXPECT_EQ(seen.caption, "qt_window_tests");
            EXPECT_EQ(seen.text, kTextCloseDuringDownload);
            EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(seen.defaultButton, QMessageBox::No);
            EXPECT_TRUE(seen.modal);
            EXPECT_TRUE(seen.movedOnWhileOpen) << "the download stood still while the question was open";
        }
        // No: the window stays and the download goes on.
        EXPECT_TRUE(rig.window->isVisible());
        EXPECT_TRUE(rig.window->TimerRunning(DOWNLOAD_TIMER_ID));
        const int blocks = rig.sim->Record(0).writeBlocks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return rig.sim->Record(0).writeBlocks > blocks; }, kPatienceMs));

        // Yes: the window closes, the download unfinished.
        QuestionAnswerer yes(rig, QMessageBox::Yes);
        c.act(rig);
        EXPECT_EQ(yes.SeenBoxes().size(), 1u);
        EXPECT_FALSE(rig.window->isVisible());
        // The window was shown without exec(), so the outcome is read from result().
        EXPECT_EQ(rig.window->result(), c.result);
        EXPECT_LT(rig.sim->Record(0).writeBlocks, 746);
    }
}

TEST(QtWindowTest, PageIsLightGreyAndOkFollowsTheLowerRightCorner) {
    // The device stays away for the whole test, so nothing but the resizing changes the window.
    QtRig rig("at=100000");
    rig.Open();
    const auto flags = rig.window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    const QImage picture = rig.window->grab().toImage();
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, 3), QColor(211, 211, 211));
    EXPECT_EQ(picture.pixelColor(3, picture.height() / 2), QColor(211, 211, 211));

    QPushButton* ok = rig.window->OkButton();
    EXPECT_EQ(ok->width(), 100);
    // QRect::right() is left + width - 1, so this is one more than the visible gap. That does no
    // harm, as the value is compared only with itself after resizing.
    const int right = rig.window->width() - ok->geometry().right();
    const int bottom = rig.window->height() - ok->geometry().bottom();
    std::vector<QRect> controls;
    // Relies on the ids from IDC_PROGRESS to IDC_UPDATE_FW being consecutive, each with a control;
    // the index id - IDC_PROGRESS below depends on it too.
    for (int id = IDC_PROGRESS; id <= IDC_UPDATE_FW; ++id) controls.push_back(rig.window->Control(id)->geometry());
    // The controls of the template stay above and left of OK.
    for (const QRect& control : controls) EXPECT_FALSE(control.intersects(ok->geometry()));

    // Both sizes are worked out before the first resize. From 452 x 271 the second would be 412 x
    // 296: narrower but taller, so the corner is followed both ways.
    for (const QSize size : {QSize(900, 600), QSize(rig.window->width() - 40, rig.window->height() + 25)}) {
        rig.window->resize(size);
        QTest::qWait(0);
        EXPECT_EQ(rig.window->width() - ok->geometry().right(), right);
        EXPECT_EQ(rig.window->height() - ok->geometry().bottom(), bottom);
        EXPECT_EQ(ok->width(), 100);
        for (int id = IDC_PROGRESS; id <= IDC_UPDATE_FW; ++id) {
            EXPECT_EQ(rig.window->Control(id)->geometry(), controls[static_cast<std::size_t>(id - IDC_PROGRESS)]);
        }
    }
}

TEST(QtWindowTest, DialogUnitsRoundLikeTheDialogManager) {
    // MS Shell Dlg 8 pt at 96 dpi: 6 x 13 pixels; and a larger font.
    struct Row {
        int baseX, baseY;
        QRect client, progress;
    };
    // Horizontal units are quarters of baseX, vertical ones eighths of baseY, rounded to the
    // nearest pixel with halves going up. With 6 x 13, 301 gives 451.5, so 452, and 167 gives
    // 271.375, so 271; with 7 x 16, 126 gives 220.5, so 221.
    const Row rows[] = {
        {6, 13, QRect(0, 0, 452, 271), QRect(41, 106, 189, 15)},
        {7, 16, QRect(0, 0, 527, 334), QRect(47, 130, 221, 18)},
    };
    for (const Row& row : rows) {
        const qt::DialogUnits units{row.baseX, row.baseY};
        EXPECT_EQ(units.ToPixels(0, 0, 301, 167), row.client);
        EXPECT_EQ(units.ToPixels(27, 65, 126, 9), row.progress);
    }
}

TEST(QtWindowTest, HandOverRunsOnTheUiThreadAndIsDroppedWithTheWindow) {
    std::atomic<int> runs{0};
    QThread* ranOn = nullptr;
    {
        qt::QtWindowHost window;
        std::thread monitor([&] {
            window.PostToUiThread([&] {
                ++runs;
                ranOn = QThread::currentThread();
            });
        });
        monitor.join();
        // The monitor has finished, but no events have been processed since. A count above 0 would
        // mean that the work ran on the monitor's own thread.
        EXPECT_EQ(runs, 0) << "ran before the UI thread got to it";
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
    }
    {
        auto window = std::make_unique<qt::QtWindowHost>();
        std::thread monitor([&] { window->PostToUiThread([&] { ++runs; }); });
        monitor.join();
        // Destroyed with the hand-over still queued, and only after the join, so that the thread
        // is done with the window. The count must then stay at the 1 from the first half.
        window.reset();
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 1) << "a hand-over ran after its window had gone";
    }
}

}  // namespace
}  // namespace tolv::test

int main(int argc, char** argv) {
    // No display needed: the window is drawn off screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while this object is built, so the variable has to be set
    // before it. A value already given from outside is kept.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
