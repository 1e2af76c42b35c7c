#include "app/cli/update_command.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/cli/exit_codes.h"
#include "app/cli/report.h"
#include "device/diagnostics.h"
#include "device/identity.h"
#include "tolv_config.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"

namespace tolv::cli {

namespace {

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

std::string Dump(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MinutesSeconds(std::uint64_t ms) {
    const std::uint64_t s = (ms + 999) / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
    return text;
}

constexpr const char* kTextFirstInterrupt =
    "tolv-update: the firmware download is running; stopping it now leaves the device with a partial image. "
    "Press Ctrl-C again to stop anyway.";
constexpr const char* kTextHangUp =
    "tolv-update: the terminal hung up; the firmware download goes on, since stopping it would leave the device "
    "with a partial image.";
constexpr const char* kTextTerminated =
    "tolv-update: asked to end; the firmware download goes on, since stopping it would leave the device with a "
    "partial image, and the command ends once the device has restarted.";
constexpr const char* kTextStopped =
    "tolv-update: stopped: the device holds a partial image; run the update again.";

// Draws the window on a console. For a person: every change of the two
// status lines as a line of its own, the progress as a bar on a terminal (with
// bytes and time left) or a line per 10 % on a pipe, every message box as an
// error on stderr. For a script: the same happenings as JSON events, one per
// line. Quiet: errors only, the final lines come at the end.
class ConsolePrinter final : public EventLoopHost::Observer {
public:
    using Bytes = std::function<std::pair<std::uint32_t, std::uint32_t>()>;  // sent, total

    ConsolePrinter(std::ostream& out, std::ostream& err, OutputMode mode, bool bar, bool verbose, Clock& clock)
        : out_(out), err_(err), mode_(mode), bar_(bar), verbose_(verbose), clock_(clock) {}

    void SetBytes(Bytes bytes) { bytes_ = std::move(bytes); }

    void TextChanged(int controlId, const std::string& text) override {
        if (controlId != IDC_DEVICE_TEXT && controlId != IDC_STATE_TEXT) return;
        if (mode_ != OutputMode::Plain) return;
        std::lock_guard lock(mutex_);
        EndBarLocked();
        out_ << text << "\n" << std::flush;
    }
    void ProgressChanged(int position) override {
        std::lock_guard lock(mutex_);
        const auto [sent, total] = bytes_ ? bytes_() : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        if (mode_ == OutputMode::Json) {
            if (position == lastPercent_) return;
            lastPercent_ = position;
            EventLocked({{"event", "progress"}, {"percent", position}, {"bytes_sent", sent}, {"bytes_total", total}});
            return;
        }
        if (mode_ == OutputMode::Quiet) return;
        if (bar_) {
            DrawBarLocked(position, sent, total);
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
        ++messages_;
        lastError_ = text;
        if (mode_ == OutputMode::Json) EventLocked({{"event", "message"}, {"text", text}});
        err_ << "error: " << text << "\n" << std::flush;
    }
    // The system calls' diagnostics, from the monitor's thread as well as
    // the UI thread.
    void Diagnostic(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!verbose_ || quiet_) return;
        EndBarLocked();
        err_ << WithSeparator(text) << "\n" << std::flush;
    }
    // Plain words for a person, on stderr.
    void Say(const std::string& text) {
        std::lock_guard lock(mutex_);
        EndBarLocked();
        err_ << text << "\n" << std::flush;
    }
    void Error(const std::string& text) {
        std::lock_guard lock(mutex_);
        EndBarLocked();
        lastError_ = text;
        err_ << "error: " << text << "\n" << std::flush;
    }
    void Event(const nlohmann::json& event) {
        std::lock_guard lock(mutex_);
        if (mode_ == OutputMode::Json) EventLocked(event);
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
    std::string LastError() const {
        std::lock_guard lock(mutex_);
        return lastError_;
    }

private:
    void EventLocked(const nlohmann::json& event) { out_ << Dump(event) << "\n" << std::flush; }

    void DrawBarLocked(int position, std::uint32_t sent, std::uint32_t total) {
        const std::uint64_t now = clock_.NowMs();
        if (!barStarted_) {
            barStarted_ = true;
            barStartMs_ = now;
            barStartBytes_ = sent;
        }
        // The pace so far gives the time left; the first blocks give none yet.
        std::string left = "--:-- left";
        if (sent > barStartBytes_ && now > barStartMs_ && total >= sent) {
            const double msPerByte = static_cast<double>(now - barStartMs_) / (sent - barStartBytes_);
            left = MinutesSeconds(static_cast<std::uint64_t>(msPerByte * (total - sent))) + " left";
        }
        const int filled = position * 40 / 100;
        char figures[96];
        std::snprintf(figures, sizeof figures, "] %3d%%  %u / %u bytes  %s", position, static_cast<unsigned>(sent),
                      static_cast<unsigned>(total), left.c_str());
        out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(40 - filled), ' ') << figures << "   " << std::flush;
        barOpen_ = true;
    }
    void EndBarLocked() {
        if (barOpen_) out_ << "\n";
        barOpen_ = false;
    }

    mutable std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    const OutputMode mode_;
    const bool bar_;
    const bool verbose_;
    Clock& clock_;
    Bytes bytes_;
    bool quiet_ = false;
    bool barOpen_ = false;
    bool barStarted_ = false;
    std::uint64_t barStartMs_ = 0;
    std::uint32_t barStartBytes_ = 0;
    int lastTenth_ = 0;
    int lastPercent_ = -1;
    int messages_ = 0;
    std::string lastError_;
};

struct Session {
    SteadyClock clock;
    PlatformStack stack;
    std::unique_ptr<StreamSink> diagnostics;
    std::unique_ptr<EventLoopHost> host;
    std::unique_ptr<ConsolePrinter> printer;
    KeptThreads monitors;
    std::unique_ptr<CTolv_updateDlg> dialog;
    const Interrupts* interrupts = nullptr;
    std::string interruption;  // what was said when Ctrl-C ended the command

    int Interrupted(const std::string& text) {
        interruption = text;
        printer->Say(text);
        return kExitInterrupted;
    }

    bool Connected() const { return host->State().phase != WindowPhase::Waiting; }
    bool Ambiguous() const { return !stack.filter->Ambiguity().empty(); }

    // From now on the search sees only this device, by its identity: another
    // device present, arriving or leaving while it restarts is none of this
    // update's business, and the kernel may give it another node when it
    // comes back. A device whose identity cannot be known is followed by its
    // node, which is all there is to go on; one whose serial number another
    // device present shares (chosen by its port) is followed by its port.
    // False when it could not be told from another device even so: then
    // nothing may be sent, since its restart could not be judged.
    bool FollowTheDeviceFound() {
        const HidInterfaceInfo& device = dialog->Hid()->connection.device;
        const std::string identity = IdentityOf(device);
        if (identity.empty()) {
            stack.filter->Choose(device.path);
            return true;
        }
        stack.filter->Follow(identity, device.location);
        // One look now, while nothing has been sent, at who else answers to it.
        (void)stack.filter->ListInterfaces();
        if (!Ambiguous()) return true;
        if (device.location.empty()) return false;
        stack.filter->FollowLocation(device.location);
        (void)stack.filter->ListInterfaces();
        return !Ambiguous();
    }
    int Presses() const { return interrupts != nullptr ? interrupts->presses.load() : 0; }
    int HangUps() const { return interrupts != nullptr ? interrupts->hangUps.load() : 0; }
    int Terminations() const { return interrupts != nullptr ? interrupts->terminations.load() : 0; }
    // Outside the download a hang-up of the terminal or a request to end
    // ends a wait as Ctrl-C does; in the download they only warn.
    int Interruptions() const { return interrupts != nullptr ? interrupts->Any() : 0; }

    // A download that failed because the device was pulled out reads as the
    // device's own failure; the loss comes a moment later, from the monitor.
    // Give it that moment, so that a person is told what happened.
    bool WentAwayDuringTheDownload() {
        constexpr std::uint64_t kLossNoticedMs = 500;
        RunWatched([&] { return !Connected(); }, clock.NowMs() + kLossNoticedMs);
        return !Connected();
    }

    // Ctrl-C only adds to a count, which the loop looks at between the
    // things it runs; the restart wait may have nothing to run for its whole
    // length, so the loop never sleeps longer than a glance at the count.
    bool RunWatched(const std::function<bool()>& done, std::uint64_t deadlineMs) {
        constexpr std::uint64_t kGlanceMs = 100;
        for (;;) {
            const std::uint64_t now = clock.NowMs();
            const std::uint64_t left = deadlineMs - std::min(now, deadlineMs);
            const std::uint64_t until = left > kGlanceMs ? now + kGlanceMs : deadlineMs;
            if (host->RunUntil(done, until)) return true;
            if (until == deadlineMs || !host->Fault().empty()) return false;
        }
    }

    DeviceFacts Facts() const {
        const WindowState& state = dialog->State();
        const CHID* hid = dialog->Hid();
        DeviceFacts facts{DeviceLineOf(state), StateLineOf(state), state.release, KindCode(state.kind), state.updateEnabled,
                          {}, {}, {}};
        if (hid != nullptr && hid->IsConnected()) {
            facts.path = hid->connection.device.path;
            facts.location = hid->connection.device.location;
            facts.serial = hid->connection.device.serial;
        }
        return facts;
    }

    int Run(const UpdateOptions& options) {
        host->SetObserver(printer.get());
        host->SetTimerHandler([this](unsigned id) { dialog->OnTimer(id); });
        dialog->OnInitDialog();

        // Before anything is sent, Ctrl-C simply ends the command.
        const int interruptionsBefore = Interruptions();
        const bool ended = RunWatched(
            [&] { return Connected() || Interruptions() > interruptionsBefore || Ambiguous(); },
            clock.NowMs() + Ms(options.waitSeconds));
        if (Ambiguous()) {
            printer->Error(stack.filter->Ambiguity());
            return kExitFailed;
        }
        if (!ended) return kExitNotFound;
        if (!Connected()) return Interrupted("tolv-update: interrupted");
        nlohmann::json found = FoundJson(Facts());
        found["event"] = "found";
        printer->Event(found);
        if (!FollowTheDeviceFound()) {
            printer->Error(stack.filter->Ambiguity());
            return kExitFailed;
        }

        const WindowState& state = dialog->State();
        if (state.phase == WindowPhase::UpToDate) return kExitUpToDate;
        if (state.phase != WindowPhase::Ready || !state.updateEnabled) {
            printer->Error(StateLineOf(state));
            return kExitFailed;
        }

        // From here a press means something else: the first warns, the
        // second stops before the next block.
        const int pressesAtStart = Presses();
        const int hangUpsAtStart = HangUps();
        const int terminationsAtStart = Terminations();
        bool warned = false;
        bool toldHangUp = false;
        bool toldTermination = false;
        bool stopped = false;
        dialog->OnUpdateFw();
        if (printer->Messages() > 0) return kExitFailed;
        // The download runs on its own timer; it ends by stopping it, after
        // the finish command or with a message. done() is asked before every
        // tick, so a stop sends nothing more. A hang-up or a request to end
        // is never a stop: whoever closed the terminal or sent it did not
        // choose a partial image.
        RunWatched(
            [&] {
                const int presses = Presses() - pressesAtStart;
                if (presses >= 2) return stopped = true;
                if (presses == 1 && !warned) {
                    warned = true;
                    printer->Say(kTextFirstInterrupt);
                }
                if (HangUps() > hangUpsAtStart && !toldHangUp) {
                    toldHangUp = true;
                    printer->Say(kTextHangUp);
                }
                if (Terminations() > terminationsAtStart && !toldTermination) {
                    toldTermination = true;
                    printer->Say(kTextTerminated);
                }
                return !host->TimerRunning(DOWNLOAD_TIMER_ID) || printer->Messages() > 0;
            },
            UINT64_MAX);
        printer->EndBar();
        if (stopped) {
            host->StopTimer(DOWNLOAD_TIMER_ID);
            printer->Event({{"event", "message"}, {"text", kTextStopped}});
            return Interrupted(kTextStopped);
        }
        if (printer->Messages() > 0) {
            if (WentAwayDuringTheDownload()) {
                printer->Event({{"event", "lost"}});
                printer->Say(std::string("error: ") + kTextWentAway);
            }
            return kExitFailed;
        }

        // The device restarts with its new firmware: it goes away, and the
        // window finds it again. Its going is expected and says nothing.
        stack.watcher->Hold(true);
        bool wentAway = false;
        // Asked to stop during the download, the command went on so that the
        // device would not be left with a partial image; it follows the
        // restart too, and only a second Ctrl-C ends that wait. Asked first
        // now, it ends the wait as it would have ended any other.
        const bool askedDuringDownload = Interruptions() > pressesAtStart + hangUpsAtStart + terminationsAtStart;
        const int pressesAfter = Presses();
        const int interruptionsAfter = Interruptions();
        const bool back = RunWatched(
            [&] {
                if (Presses() > pressesAfter || Ambiguous()) return true;
                if (!askedDuringDownload && Interruptions() > interruptionsAfter) return true;
                if (!Connected() && !wentAway) {
                    wentAway = true;
                    printer->Event({{"event", "lost"}});
                }
                return wentAway && Connected();
            },
            clock.NowMs() + Ms(options.rebootTimeoutSeconds));
        stack.watcher->Hold(false);
        if (Ambiguous()) {
            printer->Error(stack.filter->Ambiguity());
            return kExitFailed;
        }
        if (back && !(wentAway && Connected())) {
            return Interrupted("tolv-update: interrupted; the firmware was sent and the device is restarting");
        }
        if (!back) {
            stack.watcher->SayHeld();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.rebootTimeoutSeconds);
            printer->Error(std::string(wentAway ? "the device did not come back" : "the device did not restart") +
                           " within " + seconds + " s after the update");
            return kExitFailed;
        }
        nlohmann::json backEvent = FoundJson(Facts());
        backEvent["event"] = "back";
        printer->Event(backEvent);
        if (dialog->State().phase != WindowPhase::UpToDate) {
            printer->Error("the update did not take: the device now reports FW version " +
                           VersionText(dialog->State().release));
            return kExitFailed;
        }
        return kExitOk;
    }
};

}  // namespace

int RunUpdate(const std::string* scenario, const UpdateOptions& options, std::ostream& out, std::ostream& err) {
    auto session = std::make_unique<Session>();
    session->interrupts = options.interrupts;
    session->printer = std::make_unique<ConsolePrinter>(out, err, options.mode, options.progressBar,
                                                        options.verbose, session->clock);
    ConsolePrinter* printer = session->printer.get();
    if (!AssemblePlatform(session->stack, scenario, session->clock, options.decorate, options.device,
                          [printer](const std::string& text) { printer->Say(text); })) {
        err << "tolv-update: bad scenario: " << session->stack.choice.error << "\n";
        return kExitUsage;
    }
    session->host = std::make_unique<EventLoopHost>(session->clock, EventLoopHost::Time::Real);
    session->diagnostics =
        std::make_unique<StreamSink>([printer](const std::string& line) { printer->Diagnostic(line); });
    session->dialog = std::make_unique<CTolv_updateDlg>(*session->host, session->stack.Top(), session->clock,
                                                        *session->diagnostics, kSupportedVendorId,
                                                        session->monitors.Starter());
    CTolv_updateDlg* dialog = session->dialog.get();
    printer->SetBytes([dialog] {
        const DownloadRecord& record = dialog->Download();
        return std::pair<std::uint32_t, std::uint32_t>{record.total - record.remaining, record.total};
    });

    const int code = session->Run(options);
    printer->EndBar();
    // The window starts on the waiting lines, so a device never found has
    // not shown them yet; quiet output shows only the lines it ends on.
    if (options.mode == OutputMode::Quiet || (options.mode == OutputMode::Plain && code == kExitNotFound)) {
        out << DeviceLineOf(session->dialog->State()) << "\n" << StateLineOf(session->dialog->State()) << "\n";
    }
    if (options.mode == OutputMode::Json) {
        nlohmann::json result = {{"event", "result"},
                                 {"exit_code", code},
                                 {"device_line", DeviceLineOf(session->dialog->State())},
                                 {"state_line", StateLineOf(session->dialog->State())}};
        if (code == kExitInterrupted) {
            result["error"] = session->interruption;
        } else if (code != kExitOk && code != kExitUpToDate && code != kExitNotFound) {
            result["error"] = printer->LastError();
        }
        out << Dump(result) << "\n";
    }
    out.flush();

    CHID* hid = session->dialog->Hid();
    session->printer->QuietDiagnostics();
    if (session->stack.choice.simulated) {
        // Closing the read handle wakes a simulated monitor; its hand-over
        // then lands in a queue nobody runs any more.
        if (hid != nullptr && IsOpenHandle(hid->connection.readHandle)) {
            session->stack.Top().Close(hid->connection.readHandle);
        }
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
