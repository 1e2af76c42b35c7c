#include "ui/qt/qt_window_host.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include "ui/main_dialog.h"

namespace tolv::qt {

namespace {

// The dialog template, in dialog units.
constexpr int kClientWidth = 301;
constexpr int kClientHeight = 167;
struct Placement {
    int x, y, width, height;
};
constexpr Placement kProgress{27, 65, 126, 9};
constexpr Placement kDeviceText{27, 20, 132, 11};
constexpr Placement kStateText{27, 42, 135, 12};
constexpr Placement kUpdateFw{26, 92, 50, 14};

// The page behind the controls: "LIGHTGREY", and its OK button, 100 pixels
// wide, in the lower right corner inside the page's margins.
const QColor kPageColour(211, 211, 211);
constexpr int kOkWidth = 100;
constexpr int kPageMarginX = 10;
constexpr int kPageMarginY = 15;

void Place(QWidget* widget, const DialogUnits& units, const Placement& p) {
    widget->setGeometry(units.ToPixels(p.x, p.y, p.width, p.height));
}

}  // namespace

QString ApplicationName() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

int DialogUnits::X(int units) const { return (units * baseX + 2) / 4; }
int DialogUnits::Y(int units) const { return (units * baseY + 4) / 8; }

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

DialogUnits DialogUnitsOf(const QFont& font) {
    // The average width the way the dialog manager takes it: over the 52
    // letters, rounded.
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogUnits{(letters / 26 + 1) / 2, metrics.height()};
}

QtWindowHost::QtWindowHost(QString messageCaption) : messageCaption_(std::move(messageCaption)) {
    // A resizable frame with a close box, but no minimise or maximise box;
    // its own taskbar entry, as a top-level window rather than a dialog.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kWindowCaption));
    QPalette page = palette();
    page.setColor(QPalette::Window, kPageColour);
    setPalette(page);
    setAutoFillBackground(true);
    units_ = DialogUnitsOf(font());

    // In template order, which is also the tab and stacking order.
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("IDC_PROGRESS"));
    progress_->setTextVisible(false);
    progress_->setFocusPolicy(Qt::NoFocus);
    Place(progress_, units_, kProgress);

    deviceText_ = new QLabel(QString::fromUtf8(kTextDeviceNotFound), this);
    deviceText_->setObjectName(QStringLiteral("IDC_DEVICE_TEXT"));
    Place(deviceText_, units_, kDeviceText);

    stateText_ = new QLabel(QString::fromUtf8(kTextWaiting), this);
    stateText_->setObjectName(QStringLiteral("IDC_STATE_TEXT"));
    Place(stateText_, units_, kStateText);

    for (QLabel* text : {deviceText_, stateText_}) {
        text->setTextFormat(Qt::PlainText);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    updateFw_ = new QPushButton(QString::fromUtf8(kTextUpdateFw), this);
    updateFw_->setObjectName(QStringLiteral("IDC_UPDATE_FW"));
    updateFw_->setAutoDefault(false);  // not the default button: Enter must not start an update
    updateFw_->setEnabled(false);
    Place(updateFw_, units_, kUpdateFw);
    connect(updateFw_, &QPushButton::clicked, this, [this] {
        if (dialog_ != nullptr) dialog_->OnUpdateFw();
    });

    // The page: its OK button follows the window's lower right corner.
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName(QStringLiteral("ButtonOK"));
    ok_->setFixedWidth(kOkWidth);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    auto* pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(kPageMarginX, kPageMarginY, kPageMarginX, kPageMarginY);
    pageLayout->addStretch();
    auto* bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    bottomRow->addWidget(ok_);
    pageLayout->addLayout(bottomRow);
    setTabOrder(updateFw_, ok_);

    resize(units_.X(kClientWidth), units_.Y(kClientHeight));

#ifndef QT_NO_SESSIONMANAGER
    // The session is ending. We may ask the user only with the session
    // manager's leave, and must hand it back once asked; cancel() holds the
    // end back.
    if (qGuiApp != nullptr) {
        connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
            if (dialog_ == nullptr) return;
            bool interacting = false;
            const bool end = dialog_->CanEndSession([&] { return interacting = manager.allowsInteraction(); });
            if (interacting) manager.release();
            if (!end) manager.cancel();
        });
    }
#endif
}

QtWindowHost::~QtWindowHost() = default;

QWidget* QtWindowHost::Control(int controlId) const {
    switch (controlId) {
        case IDC_PROGRESS: return progress_;
        case IDC_DEVICE_TEXT: return deviceText_;
        case IDC_STATE_TEXT: return stateText_;
        case IDC_UPDATE_FW: return updateFw_;
        default: return nullptr;
    }
}

bool QtWindowHost::TimerRunning(unsigned timerId) const {
    const auto it = timers_.find(timerId);
    return it != timers_.end() && it->second->isActive();
}

void QtWindowHost::SetControlText(int controlId, const std::string& text) {
    const QString qtext = QString::fromStdString(text);
    if (auto* label = qobject_cast<QLabel*>(Control(controlId))) label->setText(qtext);
    if (auto* button = qobject_cast<QPushButton*>(Control(controlId))) button->setText(qtext);
}

void QtWindowHost::EnableControl(int controlId, bool enable) {
    if (QWidget* control = Control(controlId)) control->setEnabled(enable);
}

void QtWindowHost::SetProgressRange(int low, int high) { progress_->setRange(low, high); }

void QtWindowHost::SetProgressPos(int position) { progress_->setValue(position); }

void QtWindowHost::StartTimer(unsigned timerId, unsigned periodMs) {
    QTimer*& timer = timers_[timerId];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, timerId] {
            if (dialog_ != nullptr) dialog_->OnTimer(timerId);
        });
    }
    // A coarse timer may be late by 5 %, which a 100 ms poll does not mind;
    // the download's 10 ms tick is held to its period.
    timer->setTimerType(periodMs < 20 ? Qt::PreciseTimer : Qt::CoarseTimer);
    timer->start(static_cast<int>(periodMs));
}

void QtWindowHost::StopTimer(unsigned timerId) {
    const auto it = timers_.find(timerId);
    if (it != timers_.end()) it->second->stop();
}

void QtWindowHost::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, messageCaption_, QString::fromStdString(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtWindowHost::AskYesNo(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, messageCaption_, QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    // Enter and Esc must not give the download up.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtWindowHost::done(int result) {
    if (dialog_ != nullptr && !dialog_->CanClose()) return;
    QDialog::done(result);
}

namespace {

// The signal handler may only write; the window reads on its own thread.
int g_terminationPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const char byte = 1;
    (void)!write(g_terminationPipe[1], &byte, 1);
}

}  // namespace

void QtWindowHost::EndOnTermination() {
    if (g_terminationPipe[0] < 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_terminationPipe) != 0) return;
        struct sigaction action {};
        action.sa_handler = OnTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
    }
    auto* notifier = new QSocketNotifier(g_terminationPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        bool asked = false;
        while (read(g_terminationPipe[0], bytes, sizeof bytes) > 0) asked = true;
        if (!asked) return;
        // As the session's end: the dialog asks when a download runs, and a
        // question already open answers this one too.
        reject();
        ++terminationsWeighed_;
    });
}

void QtWindowHost::PostToUiThread(std::function<void()> task) {
    // Posting an event is safe from any thread; it is run by the loop of the
    // thread this window lives in, and dropped with the window if that goes
    // first.
    QMetaObject::invokeMethod(
        this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

}  // namespace tolv::qt
