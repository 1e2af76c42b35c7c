// The main window on Qt 6 Widgets: the dialog template's four controls on
// the page's light grey, and the page's OK button in the lower right corner.
// Like every host it only draws and schedules; each slot is a line or two
// that hands the event to CTolv_updateDlg, which makes every decision.
#pragma once

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QString>
#include <map>
#include <string>

#include "ui/window_host.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tolv {

class CTolv_updateDlg;

namespace qt {

// The name of the program file without its directory and extension; the
// caption of every message box.
QString ApplicationName();

// Dialog units: a quarter of the font's average character width across, an
// eighth of its height down, so the window keeps its proportions at any font
// size.
struct DialogUnits {
    int baseX = 0;  // average character width, pixels
    int baseY = 0;  // character height, pixels
    int X(int units) const;
    int Y(int units) const;
    QRect ToPixels(int x, int y, int width, int height) const;
};
DialogUnits DialogUnitsOf(const QFont& font);

class QtWindowHost final : public QDialog, public WindowHost {
public:
    explicit QtWindowHost(QString messageCaption = ApplicationName());
    ~QtWindowHost() override;

    // Where the timers and the button go; set before the dialog initialises.
    void SetDialog(CTolv_updateDlg* dialog) { dialog_ = dialog; }

    // A control of the template (IDC_PROGRESS to IDC_UPDATE_FW); null for
    // other IDs.
    QWidget* Control(int controlId) const;
    QPushButton* OkButton() const { return ok_; }
    const DialogUnits& Units() const { return units_; }
    bool TimerRunning(unsigned timerId) const;

    // WindowHost
    void SetControlText(int controlId, const std::string& text) override;
    void EnableControl(int controlId, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void StartTimer(unsigned timerId, unsigned periodMs) override;
    void StopTimer(unsigned timerId) override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void PostToUiThread(std::function<void()> task) override;

    // OK, Esc and the close box all end here (accept, reject, closeEvent);
    // the dialog decides whether the window may close now.
    void done(int result) override;

    // From now on a request to end the program (SIGTERM: `kill`, a service
    // manager, a desktop that goes away without a session manager) is the
    // session's end for this window: during a download it asks first, as
    // closing does, and the download goes on while it asks.
    void EndOnTermination();
    // How many such requests the window has weighed (tests wait for it).
    int TerminationsWeighed() const { return terminationsWeighed_; }

private:
    CTolv_updateDlg* dialog_ = nullptr;
    int terminationsWeighed_ = 0;
    const QString messageCaption_;
    DialogUnits units_;
    QProgressBar* progress_ = nullptr;
    QLabel* deviceText_ = nullptr;
    QLabel* stateText_ = nullptr;
    QPushButton* updateFw_ = nullptr;
    QPushButton* ok_ = nullptr;
    std::map<unsigned, QTimer*> timers_;
};

}  // namespace qt
}  // namespace tolv
