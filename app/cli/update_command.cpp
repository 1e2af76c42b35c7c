#include "app/cli/update_command.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/cli/cli.h"
#include "app/common/platform_choice.h"
#include "device/diagnostics.h"
#include "tolv_config.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv::cli {

namespace {

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

// Draws the window on a console: every change of the two status lines as a
// line of its own, the progress as a bar on a terminal or as a line per 10 %
// on a pipe, and every message box as an error on stderr.
class ConsolePrinter final : public EventLoopHost::Observer {
public:
    ConsolePrinter(std::ostream& out, std::ostream& err, bool bar) : out_(out), err_(err), bar_(bar) {}

    void TextChanged(int controlId, const std::string& text) override {
        if (controlId != IDC_DEVICE_TEXT && controlId != IDC_STATE_TEXT) return;
        std::lock_guard lock(mutex_);
        EndBarLocked();
        out_ << text << "\n" << std::flush;
    }
    void ProgressChanged(int position) override {
        std::lock_guard lock(mutex_);
        if (bar_) {
            const int filled = position * 40 / 100;
            out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                 << std::string(static_cast<std::size_t>(40 - filled), ' ') << "] " << position << "%"
                 << std::flush;
            barOpen_ = true;
            return;
        }
        // A line each time the bar passes a tenth.
        while (lastTenth_ < position / 10) {
            ++lastTenth_;
            out_ << "Progress: " << lastTenth_ * 10 << "%\n" << std::flush;
        }
    }
    void MessageShown(const std::string& text) override {
        std::lock_guard lock(mutex_);
        EndBarLocked();
        err_ << "error: " << text << "\n" << std::flush;
        ++messages_;
    }
    // Diagnostics come from the monitor's thread as well as the UI thread.
    void Diagnostic(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (quiet_) return;
        EndBarLocked();
        err_ << text << "\n" << std::flush;
    }
    // The session is winding down: the read error of a monitor woken on
    // purpose at the end is no news to anyone.
    void QuietDiagnostics() {
        std::lock_guard lock(mutex_);
        quiet_ = true;
    }
    void EndBar() {
        std::lock_guard lock(mutex_);
        EndBarLocked();
    }
    int Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    void EndBarLocked() {
        if (barOpen_) out_ << "\n";
        barOpen_ = false;
    }

    mutable std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    bool bar_;
    bool quiet_ = false;
    bool barOpen_ = false;
    int lastTenth_ = 0;
    int messages_ = 0;
};

std::string VersionText(std::int32_t release) {
    char text[16];
    std::snprintf(text, sizeof text, "%X.%.2X", static_cast<unsigned>(release >> 8),
                  static_cast<unsigned>(release % 256));
    return text;
}

struct Session {
    SteadyClock clock;
    app::PlatformChoice choice;
    std::unique_ptr<StreamSink> diagnostics;
    std::unique_ptr<EventLoopHost> host;
    std::unique_ptr<ConsolePrinter> printer;
    KeptThreads monitors;
    std::unique_ptr<CTolv_updateDlg> dialog;

    bool Connected() const { return host->Text(IDC_DEVICE_TEXT) != kTextDeviceNotFound; }

    int Run(const UpdateOptions& options, std::ostream& out, std::ostream& err) {
        host->SetObserver(printer.get());
        host->SetTimerHandler([this](unsigned id) { dialog->OnTimer(id); });
        dialog->OnInitDialog();

        if (!host->RunUntil([this] { return Connected(); }, clock.NowMs() + Ms(options.waitSeconds))) {
            out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
            return kExitNotFound;
        }
        const std::string state = host->Text(IDC_STATE_TEXT);
        if (state == kTextUpToDate) return kExitUpToDate;
        if (state != kTextReadyToUpdate || !host->Enabled(IDC_UPDATE_FW)) {
            err << "error: " << state << "\n";
            return kExitFailed;
        }

        dialog->OnUpdateFw();
        if (printer->Messages() > 0) return kExitFailed;
        // The download runs on its own timer; it ends by stopping it, after
        // the finish command or with a message.
        host->RunUntil([this] { return !host->TimerRunning(DOWNLOAD_TIMER_ID) || printer->Messages() > 0; },
                       UINT64_MAX);
        printer->EndBar();
        if (printer->Messages() > 0) return kExitFailed;

        // The device restarts with its new firmware: it goes away, and the
        // window finds it again.
        bool wentAway = false;
        const bool back = host->RunUntil(
            [&] {
                if (!Connected()) wentAway = true;
                return wentAway && Connected();
            },
            clock.NowMs() + Ms(options.rebootTimeoutSeconds));
        if (!back) {
            err << "error: " << (wentAway ? "the device did not come back" : "the device did not restart")
                << " within " << options.rebootTimeoutSeconds << " s after the update\n";
            return kExitFailed;
        }
        if (host->Text(IDC_STATE_TEXT) != kTextUpToDate) {
            err << "error: the update did not take: the device now reports FW version "
                << VersionText(dialog->Hid()->releaseNumber) << "\n";
            return kExitFailed;
        }
        return kExitOk;
    }
};

}  // namespace

int RunUpdate(const std::string* scenario, const UpdateOptions& options, std::ostream& out, std::ostream& err) {
    auto session = std::make_unique<Session>();
    session->choice = app::MakePlatform(scenario, session->clock);
    if (!session->choice.platform) {
        err << "tolv-update: bad scenario: " << session->choice.error << "\n";
        return kExitUsage;
    }
    session->host = std::make_unique<EventLoopHost>(session->clock, EventLoopHost::Time::Real);
    session->printer = std::make_unique<ConsolePrinter>(out, err, options.progressBar);
    ConsolePrinter* printer = session->printer.get();
    session->diagnostics =
        std::make_unique<StreamSink>([printer](const std::string& line) { printer->Diagnostic(line); });
    session->dialog = std::make_unique<CTolv_updateDlg>(*session->host, *session->choice.platform, session->clock,
                                                        *session->diagnostics, kSupportedVendorId,
                                                        session->monitors.Starter());
    const int code = session->Run(options, out, err);
    out.flush();

    CHID* hid = session->dialog->Hid();
    session->printer->QuietDiagnostics();
    if (session->choice.simulated) {
        // Closing the read handle wakes a simulated monitor; its hand-over
        // then lands in a queue nobody runs any more.
        if (hid != nullptr && IsOpenHandle(hid->readHandle)) session->choice.platform->Close(hid->readHandle);
        session->monitors.JoinAll();
        return code;
    }
    // A real device's monitor stays blocked in its read until the device
    // goes; it is abandoned with the process, and so is what it reads with.
    session->monitors.DetachAll();
    (void)session.release();
    return code;
}

}  // namespace tolv::cli
