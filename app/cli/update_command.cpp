#include "app/cli/update_command.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <atomic>
#include <utility>
#include <vector>

#include "app/common/exit_codes.h"
#include "app/cli/report.h"
#include "device/diagnostics.h"
#include "session/device_session.h"
#include "session/run_outcome.h"
#include "tolv_config.h"

namespace tolv::cli {

namespace {

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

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

// Prints one device's session on a console. For a person: every change of
// the window's two lines as a line of its own, the progress as a bar on a
// terminal (with bytes and time left) or a line per 10 % on a pipe, every
// failure as an error on stderr. For a script: the same happenings as JSON
// events, one per line. Quiet: errors only, the final lines come at the end.
class ConsolePrinter final : public SessionListener {
public:
    ConsolePrinter(std::ostream& out, std::ostream& err, OutputMode mode, bool bar, bool verbose, Clock& clock)
        : out_(out), err_(err), mode_(mode), bar_(bar), verbose_(verbose), clock_(clock) {}

    // SessionListener, on the session's thread.
    void DeviceLineChanged(const std::string& text) override { Line(text); }
    void StateLineChanged(const std::string& text) override { Line(text); }
    void Progress(int position, std::uint32_t sent, std::uint32_t total) override {
        std::lock_guard lock(mutex_);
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
    void Message(const std::string& text) override {
        if (Muted()) return;
        std::lock_guard lock(mutex_);
        EndBarLocked();
        if (mode_ == OutputMode::Json) EventLocked({{"event", "message"}, {"text", text}});
        err_ << "error: " << text << "\n" << std::flush;
    }
    void Error(const std::string& text) override {
        if (Muted()) return;
        std::lock_guard lock(mutex_);
        EndBarLocked();
        err_ << "error: " << text << "\n" << std::flush;
    }
    void Found(const DeviceFacts& facts) override { FactsEvent("found", facts); }
    void Back(const DeviceFacts& facts) override { FactsEvent("back", facts); }
    void Lost() override { Event({{"event", "lost"}}); }
    // The system calls' diagnostics, from the monitor's thread as well as
    // the session's.
    void Diagnostic(const std::string& text) override {
        std::lock_guard lock(mutex_);
        if (!verbose_ || quiet_) return;
        EndBarLocked();
        err_ << WithSeparator(text) << "\n" << std::flush;
    }

    // From when `muted` says so, the session's failures are none of the
    // device's: a replay that met another call fails every call after it.
    void MuteFailuresWhen(std::function<bool()> muted) { muted_ = std::move(muted); }

    // Plain words for a person, on stderr.
    void Say(const std::string& text) {
        std::lock_guard lock(mutex_);
        EndBarLocked();
        err_ << text << "\n" << std::flush;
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

private:
    bool Muted() const { return muted_ && muted_(); }
    void Line(const std::string& text) {
        if (mode_ != OutputMode::Plain) return;
        std::lock_guard lock(mutex_);
        EndBarLocked();
        out_ << text << "\n" << std::flush;
    }
    void FactsEvent(const char* name, const DeviceFacts& facts) {
        nlohmann::json event = FoundJson(facts);
        event["event"] = name;
        Event(event);
    }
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
    std::function<bool()> muted_;
    bool quiet_ = false;
    bool barOpen_ = false;
    bool barStarted_ = false;
    std::uint64_t barStartMs_ = 0;
    std::uint32_t barStartBytes_ = 0;
    int lastTenth_ = 0;
    int lastPercent_ = -1;
};

}  // namespace

int RunUpdate(const std::string* scenario, const UpdateOptions& options, std::ostream& out, std::ostream& err) {
    auto clock = std::make_unique<SteadyClock>();
    auto stack = std::make_unique<PlatformStack>();
    auto printer =
        std::make_unique<ConsolePrinter>(out, err, options.mode, options.progressBar, options.verbose, *clock);
    ConsolePrinter* print = printer.get();
    if (Status assembled = AssemblePlatform(*stack, scenario, *clock, options.decorate, options.device,
                                            [print](const std::string& text) { print->Say(text); });
        !assembled) {
        err << "tolv-update: bad scenario: " << assembled.Err().text << "\n";
        return kExitUsage;
    }
    printer->MuteFailuresWhen([platforms = stack.get()] { return ReplayDiffers(*platforms); });
    auto diagnostics = std::make_unique<StreamSink>([print](const std::string& line) { print->Diagnostic(line); });
    auto downloading = std::make_unique<std::atomic<int>>(0);
    StopWeigher weigher(SignalsOf(options.interrupts), {kTextFirstInterrupt, kTextHangUp, kTextTerminated},
                        *downloading, [print](const std::string& text) { print->Say(text); });
    SessionOptions sessionOptions;
    sessionOptions.findWithinMs = Ms(options.waitSeconds);
    sessionOptions.rebootTimeoutSeconds = options.rebootTimeoutSeconds;
    sessionOptions.stop = [&weigher, platforms = stack.get()] {
        return ReplayDiffers(*platforms) ? StopLevel::Now : weigher.Level();
    };
    sessionOptions.downloading = downloading.get();
    PlatformStack* platforms = stack.get();
    sessionOptions.holdOpenFailures = [platforms](bool hold) { platforms->watcher->Hold(hold); };
    sessionOptions.restartGaveUp = [platforms] { platforms->watcher->SayHeld(); };
    auto session = std::make_unique<DeviceSession>(stack->Top(), *stack->filter, *clock, *diagnostics,
                                                   kSupportedVendorId, *printer, std::move(sessionOptions));

    const SessionResult result = session->Run();

    int code = SessionExitCode(result.outcome);
    std::string error = result.error;
    // A replay that met another call stopped the session as a second Ctrl-C
    // would, but nobody pressed anything and nothing is known of a device:
    // the end says what differed (once, on stderr, as the run ends).
    const std::string differs = ReplayDifferenceAtResult(*stack);
    if (!differs.empty()) {
        code = kExitFailed;
        error = differs;
    } else if (result.outcome == SessionOutcome::NotSupported) {
        error = StateLineOf(session->State());
        printer->Error(error);
    }
    if (differs.empty() && result.outcome == SessionOutcome::Interrupted) {
        error = StoppedText(result.stoppedAt);
        if (result.stoppedAt == StoppedAt::InTheDownload) printer->Event({{"event", "message"}, {"text", error}});
        printer->Say(error);
    }
    printer->EndBar();
    // The lines it ends on are those of the device it talked to, as the
    // session showed it: never another device found in its place.
    const WindowState& state = session->State();
    const std::string deviceLine = DeviceLineOf(state);
    const std::string stateLine = StateLineOf(state);
    // The window starts on the waiting lines, so a device never found has
    // not shown them yet; quiet output shows only the lines it ends on.
    if (options.mode == OutputMode::Quiet || (options.mode == OutputMode::Plain && code == kExitNotFound)) {
        out << deviceLine << "\n" << stateLine << "\n";
    }
    if (options.mode == OutputMode::Json) {
        nlohmann::json line = {
            {"event", "result"}, {"exit_code", code}, {"device_line", deviceLine}, {"state_line", stateLine}};
        if (code != kExitOk && code != kExitUpToDate && code != kExitNotFound) line["error"] = error;
        out << Dump(line) << "\n";
    }
    out.flush();

    printer->QuietDiagnostics();
    session->WindUp();
    return code;
}

}  // namespace tolv::cli
