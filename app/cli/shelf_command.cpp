#include "app/cli/shelf_command.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/cli/exit_codes.h"
#include "app/cli/report.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/identity.h"
#include "tolv_config.h"
#include "ui/event_loop_host.h"
#include "ui/main_dialog.h"
#include "update/identify.h"

namespace tolv::cli {

namespace {

// The survey saw the device a moment ago; its own search finds it at once
// unless it has just been pulled out.
constexpr std::uint64_t kFindAgainMs = 2000;
// How often the command looks at Ctrl-C and writes what the devices said.
constexpr auto kMainLoopPeriod = std::chrono::milliseconds(20);
// A terminal's lines are redrawn at most this often.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

constexpr const char* kTextFirstInterrupt =
    "tolv-update: firmware downloads are running; stopping them now leaves those devices with partial images. "
    "Press Ctrl-C again to stop anyway.";
constexpr const char* kTextStopped = "stopped: the device holds a partial image; run the update again";

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

std::string Dump(const nlohmann::json& json, int indent = -1) {
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- what is connected ------------------------------------------------------

struct ShelfDevice {
    std::string identity;  // empty: none can be known
    std::string path;      // of its first usable interface; of each device's when ambiguous
    std::string location;
    std::string serial;
    std::string problem;  // why it cannot be updated on its own
    bool ambiguous = false;

    std::string Label() const { return identity.empty() ? path : identity; }
};

// The devices whose interfaces the search would accept, one entry per
// identity; two devices with one identity share an entry marked ambiguous.
std::vector<ShelfDevice> Survey(HidPlatform& platform) {
    std::vector<ShelfDevice> devices;
    std::vector<HidInterfaceInfo> firsts;
    for (const InterfaceSurvey& row : SurveyInterfaces(platform, kSupportedVendorId)) {
        if (row.verdict != InterfaceVerdict::Accepted && row.verdict != InterfaceVerdict::UsableNotChosen) continue;
        const std::string identity = IdentityOf(row.info);
        bool known = false;
        for (std::size_t i = 0; i < devices.size() && !identity.empty(); ++i) {
            if (devices[i].identity != identity) continue;
            known = true;
            if (!SameDevice(firsts[i], row.info)) {
                devices[i].ambiguous = true;
                devices[i].path += ", " + row.info.path;
            }
        }
        if (known) continue;
        ShelfDevice device{identity, row.info.path, row.info.location, row.info.serial, {}, false};
        if (identity.empty()) {
            device.problem = "neither where it is plugged in nor a serial number can be known: it could not be "
                             "told from another device after its restart";
        }
        devices.push_back(std::move(device));
        firsts.push_back(row.info);
    }
    for (ShelfDevice& device : devices) {
        if (!device.ambiguous) continue;
        device.problem = "more than one device answers to '" + device.identity + "' (" + device.path +
                         "): which is which cannot be told; update each by its location (--device)";
    }
    return devices;
}

// --- what became of each --------------------------------------------------

enum class Outcome { Updated, UpToDate, NotSupported, Failed, Ambiguous, Interrupted };

const char* OutcomeCode(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated: return "updated";
        case Outcome::UpToDate: return "up_to_date";
        case Outcome::NotSupported: return "not_supported";
        case Outcome::Failed: return "failed";
        case Outcome::Ambiguous: return "ambiguous";
        case Outcome::Interrupted: return "interrupted";
    }
    return "failed";
}

struct DeviceResult {
    Outcome outcome = Outcome::Failed;
    std::int32_t before = 0;  // releases; 0: never seen
    std::int32_t after = 0;
    std::string error;
};

std::string OutcomeText(const DeviceResult& result) {
    switch (result.outcome) {
        case Outcome::Updated: return "updated";
        case Outcome::UpToDate: return "already up to date";
        case Outcome::NotSupported: return "not supported, skipped";
        case Outcome::Ambiguous: return "ambiguous, not updated";
        case Outcome::Interrupted: return result.error.empty() ? "interrupted" : "interrupted: " + result.error;
        case Outcome::Failed: break;
    }
    return "failed: " + result.error;
}

std::string Version(std::int32_t release) { return release == 0 ? std::string("-") : VersionText(release); }

nlohmann::json VersionJson(std::int32_t release) {
    return release == 0 ? nlohmann::json(nullptr) : nlohmann::json(VersionText(release));
}

std::size_t CountOf(const std::vector<DeviceResult>& results, Outcome outcome) {
    return static_cast<std::size_t>(std::count_if(results.begin(), results.end(),
                                                  [outcome](const DeviceResult& r) { return r.outcome == outcome; }));
}

int ExitCodeOf(const std::vector<DeviceResult>& results) {
    auto any = [&results](Outcome outcome) { return CountOf(results, outcome) > 0; };
    if (results.empty()) return kExitNotFound;
    if (any(Outcome::Interrupted)) return kExitInterrupted;
    if (any(Outcome::Failed) || any(Outcome::Ambiguous)) return kExitFailed;
    if (any(Outcome::Updated)) return kExitOk;
    // Nothing needed an update; a shelf of devices none of which is
    // supported is a failure, as it is for one.
    return any(Outcome::UpToDate) ? kExitUpToDate : kExitFailed;
}

// --- what the person or the script sees -----------------------------------

// Every device thread hands its output here and goes on; only the command's
// own thread writes, so a slow reader of a pipe holds up no device.
class ShelfPrinter {
public:
    ShelfPrinter(std::ostream& out, std::ostream& err, const ShelfOptions& options)
        : out_(out),
          err_(err),
          mode_(options.mode),
          terminal_(options.progressBar),
          size_(options.terminal),
          verbose_(options.verbose) {}

    void SetDevices(const std::vector<ShelfDevice>& devices) {
        std::lock_guard lock(mutex_);
        for (const ShelfDevice& device : devices) {
            labels_.push_back(device.Label());
            width_ = std::max(width_, labels_.back().size());
        }
        rows_.assign(devices.size(), Row{});
        // The cursor cannot go up past the window's top: with more devices
        // than rows the drawing would climb over itself, so they get a line
        // per event instead.
        if (size_.rows != 0 && devices.size() >= size_.rows) terminal_ = false;
    }

    // A change of one of the device's two lines.
    void Line(std::size_t device, const std::string& text) {
        std::lock_guard lock(mutex_);
        rows_[device].state = text;
        dirty_ = true;
        if (mode_ == OutputMode::Plain && !terminal_) QueueLocked(false, labels_[device] + ": " + text);
    }
    void Progress(std::size_t device, int percent, std::uint32_t sent, std::uint32_t total) {
        std::lock_guard lock(mutex_);
        Row& row = rows_[device];
        if (percent == row.percent) return;
        row.percent = percent;
        dirty_ = true;
        if (mode_ == OutputMode::Json) {
            EventLocked(device, {{"event", "progress"}, {"percent", percent}, {"bytes_sent", sent},
                                 {"bytes_total", total}});
        } else if (mode_ == OutputMode::Plain && !terminal_) {
            while (row.tenths < percent / 10) {
                ++row.tenths;
                QueueLocked(false, labels_[device] + ": Progress: " + std::to_string(row.tenths * 10) + "%");
            }
        }
    }
    // A failure, from the window's message box or from waiting for the device.
    void Error(std::size_t device, const std::string& text, bool fromWindow) {
        std::lock_guard lock(mutex_);
        rows_[device].state = "failed: " + text;
        dirty_ = true;
        if (mode_ == OutputMode::Json && fromWindow) EventLocked(device, {{"event", "message"}, {"text", text}});
        QueueLocked(true, "error: " + labels_[device] + ": " + text);
    }
    void Event(std::size_t device, nlohmann::json event) {
        std::lock_guard lock(mutex_);
        if (mode_ == OutputMode::Json) EventLocked(device, std::move(event));
    }
    void Finished(std::size_t device, const DeviceResult& result) {
        std::lock_guard lock(mutex_);
        Row& row = rows_[device];
        row.state = result.outcome == Outcome::Updated ? "updated to " + VersionText(result.after) : OutcomeText(result);
        dirty_ = true;
    }
    // Plain words for a person, on stderr.
    void Say(const std::string& text) {
        std::lock_guard lock(mutex_);
        QueueLocked(true, text);
    }
    void Diagnostic(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (verbose_ && !quiet_) QueueLocked(true, WithSeparator(text));
    }
    void QuietDiagnostics() {
        std::lock_guard lock(mutex_);
        quiet_ = true;
    }
    // Writes what is waiting; on a terminal also the devices' lines, at most
    // ten times a second unless `final`.
    void Flush(bool final) {
        std::deque<std::pair<bool, std::string>> items;
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            items.swap(queue_);
            const auto now = std::chrono::steady_clock::now();
            if (terminal_ && mode_ == OutputMode::Plain && (dirty_ || !items.empty()) &&
                (final || !items.empty() || now - lastDraw_ >= kRedrawPeriod)) {
                lines = DrawnLinesLocked();
                dirty_ = false;
                lastDraw_ = now;
            }
        }
        if (!items.empty() && drawn_ > 0) {
            // Up over the devices' lines and clear them: the news goes first
            // and the lines come back below it.
            out_ << "\x1b[" << drawn_ << "A\r\x1b[J" << std::flush;
            drawn_ = 0;
        }
        for (const auto& [toErr, text] : items) {
            (toErr ? err_ : out_) << text << "\n";
            (toErr ? err_ : out_) << std::flush;
        }
        if (lines.empty()) return;
        if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "A";
        for (const std::string& line : lines) out_ << "\r" << line << "\x1b[K\n";
        out_ << std::flush;
        drawn_ = lines.size();
    }

private:
    struct Row {
        int percent = 0;
        int tenths = 0;
        std::string state;
    };

    void QueueLocked(bool toErr, std::string text) { queue_.emplace_back(toErr, std::move(text)); }
    void EventLocked(std::size_t device, nlohmann::json event) {
        event["device"] = labels_[device];
        QueueLocked(false, Dump(event));
    }
    std::vector<std::string> DrawnLinesLocked() const {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const Row& row = rows_[i];
            const int filled = row.percent * kBarWidth / 100;
            char figures[16];
            std::snprintf(figures, sizeof figures, "] %3d%%  ", row.percent);
            std::string label = labels_[i];
            label.resize(width_, ' ');
            lines.push_back(FitLine(label + "  [" + std::string(static_cast<std::size_t>(filled), '#') +
                                    std::string(static_cast<std::size_t>(kBarWidth - filled), ' ') + figures +
                                    row.state));
        }
        return lines;
    }
    // A line that wrapped would take two rows while the redraw counts one;
    // it is cut short of the last column, never inside a UTF-8 character.
    std::string FitLine(std::string line) const {
        if (size_.columns == 0 || line.size() < size_.columns) return line;
        std::size_t keep = size_.columns - 1;
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
        line.resize(keep);
        return line;
    }

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    const OutputMode mode_;
    bool terminal_;  // lines drawn in place
    const TerminalSize size_;
    const bool verbose_;
    bool quiet_ = false;
    std::vector<std::string> labels_;
    std::size_t width_ = 0;
    std::vector<Row> rows_;
    std::deque<std::pair<bool, std::string>> queue_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::size_t drawn_ = 0;  // lines on the terminal below the cursor's row; the command's thread only
};

// --- the shelf --------------------------------------------------------------

class DeviceRun;

// What the devices' threads share: the platform, the printer, the limit on
// downloads at once, and Ctrl-C.
struct Shelf {
    explicit Shelf(const ShelfOptions& o, std::ostream& out, std::ostream& err) : options(o), printer(out, err, o) {}

    ShelfOptions options;
    SteadyClock clock;
    PlatformStack stack;
    ShelfPrinter printer;
    std::unique_ptr<StreamSink> diagnostics;
    std::vector<std::unique_ptr<DeviceRun>> runs;
    int pressesAtStart = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t slotsTaken = 0;
    std::size_t finished = 0;
    std::atomic<int> downloading{0};

    int Presses() const { return options.interrupts != nullptr ? options.interrupts->presses.load() - pressesAtStart : 0; }
    // Any press ends every wait: for a slot, for a device to restart.
    bool Stopping() const { return Presses() > 0; }

    bool TakeSlot() {
        std::lock_guard lock(mutex);
        if (options.jobs != 0 && slotsTaken >= options.jobs) return false;
        ++slotsTaken;
        return true;
    }
    void GiveSlot();
    void WakeAll();
    void Finished() {
        {
            std::lock_guard lock(mutex);
            ++finished;
        }
        changed.notify_all();
    }
};

// One device: the main window's logic in a loop of its own, on a thread of
// its own, seeing only this device.
class DeviceRun final : public EventLoopHost::Observer {
public:
    DeviceRun(Shelf& shelf, std::size_t index, ShelfDevice device)
        : shelf_(shelf),
          index_(index),
          device_(std::move(device)),
          filter_(shelf.stack.Top(), kSupportedVendorId, shelf.stack.filter.get()),
          host_(shelf.clock, EventLoopHost::Time::Real) {
        filter_.Follow(device_.identity, device_.location);
        dialog_ = std::make_unique<CTolv_updateDlg>(host_, filter_, shelf.clock, *shelf.diagnostics,
                                                    kSupportedVendorId, monitors_.Starter());
    }

    void Start() {
        thread_ = std::thread([this] {
            Finish(Drive());
            shelf_.Finished();
        });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // Any thread: the loop looks at the shelf again (a slot came free, Ctrl-C).
    void Wake() { host_.PostToUiThread([] {}); }
    const DeviceResult& Result() const { return result_; }

    // After the thread: a simulated device's monitor is woken and joined; a
    // real one stays in its read and is abandoned with the process.
    void WindUp() {
        if (shelf_.stack.choice.simulated) {
            CHID* hid = dialog_->Hid();
            if (hid != nullptr && IsOpenHandle(hid->connection.readHandle)) {
                shelf_.stack.Top().Close(hid->connection.readHandle);
            }
            monitors_.JoinAll();
        } else {
            monitors_.DetachAll();
        }
    }

    // EventLoopHost::Observer, on this device's thread.
    void TextChanged(int controlId, const std::string& text) override {
        if (controlId == IDC_DEVICE_TEXT || controlId == IDC_STATE_TEXT) shelf_.printer.Line(index_, text);
    }
    void ProgressChanged(int position) override {
        const DownloadRecord& record = dialog_->Download();
        shelf_.printer.Progress(index_, position, record.total - record.remaining, record.total);
    }
    void MessageShown(const std::string& text) override {
        ++messages_;
        shelf_.printer.Error(index_, text, true);
    }

private:
    bool Connected() const { return host_.State().phase != WindowPhase::Waiting; }
    bool Ambiguous() const { return !filter_.Ambiguity().empty(); }

    nlohmann::json FactsEvent(const char* event) const {
        const WindowState& state = dialog_->State();
        DeviceFacts facts{DeviceLineOf(state), StateLineOf(state), state.release, KindCode(state.kind), state.updateEnabled,
                          {}, device_.location, device_.serial};
        if (const CHID* hid = dialog_->Hid(); hid != nullptr && hid->IsConnected()) {
            facts.path = hid->connection.device.path;
            facts.location = hid->connection.device.location;
        }
        nlohmann::json json = FoundJson(facts);
        json["event"] = event;
        return json;
    }

    DeviceResult Fail(std::string error, Outcome outcome = Outcome::Failed) {
        DeviceResult result;
        result.outcome = outcome;
        result.before = before_;
        result.error = std::move(error);
        if (outcome != Outcome::Interrupted) shelf_.printer.Error(index_, result.error, false);
        return result;
    }

    DeviceResult Drive() {
        if (!device_.problem.empty()) {
            return Fail(device_.problem, device_.ambiguous ? Outcome::Ambiguous : Outcome::Failed);
        }
        host_.SetObserver(this);
        host_.SetTimerHandler([this](unsigned id) {
            if (id == DOWNLOAD_TIMER_ID && shelf_.options.onDownloadTick) shelf_.options.onDownloadTick(index_);
            dialog_->OnTimer(id);
        });
        dialog_->OnInitDialog();
        host_.RunUntil([&] { return Connected() || shelf_.Stopping() || Ambiguous(); },
                       shelf_.clock.NowMs() + kFindAgainMs);
        if (Ambiguous()) return Fail(filter_.Ambiguity(), Outcome::Ambiguous);
        if (!Connected()) {
            return shelf_.Stopping() ? Fail("", Outcome::Interrupted) : Fail("the device went away before its update");
        }
        shelf_.printer.Event(index_, FactsEvent("found"));
        before_ = dialog_->State().release;

        DeviceResult result;
        result.before = result.after = before_;
        switch (dialog_->State().phase) {
            case WindowPhase::UpToDate: result.outcome = Outcome::UpToDate; return result;
            case WindowPhase::Ready: break;
            default: result.outcome = Outcome::NotSupported; return result;
        }

        // Its turn to download: a slot, unless Ctrl-C came first.
        bool slot = false;
        host_.RunUntil([&] { return shelf_.Stopping() || (slot = shelf_.TakeSlot()); }, UINT64_MAX);
        if (!slot) return Fail("stopped before its update began", Outcome::Interrupted);
        if (dialog_->State().phase != WindowPhase::Ready || !dialog_->State().updateEnabled) {
            shelf_.GiveSlot();
            return Fail("the device went away before its update");
        }
        ++shelf_.downloading;
        dialog_->OnUpdateFw();
        // The download runs on its own timer and ends by stopping it, after
        // the finish command or with a message. The first Ctrl-C lets it run
        // (the command warns once, for all); the second stops it before its
        // next block.
        bool stopped = false;
        host_.RunUntil(
            [&] {
                if (shelf_.Presses() >= 2) return stopped = true;
                return !host_.TimerRunning(DOWNLOAD_TIMER_ID) || messages_ > 0;
            },
            UINT64_MAX);
        --shelf_.downloading;
        shelf_.GiveSlot();
        if (stopped) {
            host_.StopTimer(DOWNLOAD_TIMER_ID);
            shelf_.printer.Event(index_, {{"event", "message"}, {"text", kTextStopped}});
            return Fail(kTextStopped, Outcome::Interrupted);
        }
        if (messages_ > 0) {
            if (!Connected()) shelf_.printer.Event(index_, {{"event", "lost"}});
            result.outcome = Outcome::Failed;
            result.error = dialog_->State().lastMessage;
            return result;
        }

        // It restarts with its new firmware, and its own search finds it
        // again by its identity, wherever it comes back.
        bool wentAway = false;
        const bool back = host_.RunUntil(
            [&] {
                if (shelf_.Stopping() || Ambiguous()) return true;
                if (!Connected() && !wentAway) {
                    wentAway = true;
                    shelf_.printer.Event(index_, {{"event", "lost"}});
                }
                return wentAway && Connected();
            },
            shelf_.clock.NowMs() + Ms(shelf_.options.rebootTimeoutSeconds));
        if (Ambiguous()) return Fail(filter_.Ambiguity(), Outcome::Ambiguous);
        if (back && !(wentAway && Connected())) {
            return Fail("the firmware was sent and the device is restarting", Outcome::Interrupted);
        }
        if (!back) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", shelf_.options.rebootTimeoutSeconds);
            return Fail(std::string(wentAway ? "the device did not come back" : "the device did not restart") +
                        " within " + seconds + " s after the update");
        }
        shelf_.printer.Event(index_, FactsEvent("back"));
        result.after = dialog_->State().release;
        if (dialog_->State().phase != WindowPhase::UpToDate) {
            DeviceResult failed = Fail("the update did not take: the device now reports FW version " +
                                       VersionText(result.after));
            failed.after = result.after;
            return failed;
        }
        result.outcome = Outcome::Updated;
        return result;
    }

    void Finish(DeviceResult result) {
        result_ = std::move(result);
        nlohmann::json event = {{"event", "result"},
                                {"result", OutcomeCode(result_.outcome)},
                                {"version_before", VersionJson(result_.before)},
                                {"version_after", VersionJson(result_.after)}};
        if (!result_.error.empty()) event["error"] = result_.error;
        shelf_.printer.Event(index_, std::move(event));
        shelf_.printer.Finished(index_, result_);
    }

    Shelf& shelf_;
    const std::size_t index_;
    const ShelfDevice device_;
    DeviceFilter filter_;
    EventLoopHost host_;
    KeptThreads monitors_;
    std::unique_ptr<CTolv_updateDlg> dialog_;
    std::thread thread_;
    DeviceResult result_;
    std::int32_t before_ = 0;
    int messages_ = 0;
};

void Shelf::GiveSlot() {
    {
        std::lock_guard lock(mutex);
        --slotsTaken;
    }
    WakeAll();
}

void Shelf::WakeAll() {
    for (auto& run : runs) run->Wake();
}

bool Assemble(Shelf& shelf, const std::string* scenario, std::ostream& err) {
    ShelfPrinter* printer = &shelf.printer;
    if (!AssemblePlatform(shelf.stack, scenario, shelf.clock, shelf.options.decorate, std::nullopt,
                          [printer](const std::string& text) { printer->Say(text); })) {
        err << "tolv-update: bad scenario: " << shelf.stack.choice.error << "\n";
        return false;
    }
    shelf.diagnostics = std::make_unique<StreamSink>([printer](const std::string& line) { printer->Diagnostic(line); });
    shelf.pressesAtStart = shelf.options.interrupts != nullptr ? shelf.options.interrupts->presses.load() : 0;
    return true;
}

// The devices present, searching every 100 ms for up to --wait seconds
// until there is one. Empty when none came, or Ctrl-C ended the wait.
std::vector<ShelfDevice> WaitForDevices(Shelf& shelf) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(Ms(shelf.options.waitSeconds));
    std::vector<ShelfDevice> devices = Survey(shelf.stack.Top());
    while (devices.empty() && !shelf.Stopping() && std::chrono::steady_clock::now() < deadline) {
        shelf.printer.Flush(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPeriodMs));
        devices = Survey(shelf.stack.Top());
    }
    shelf.printer.Flush(false);
    return devices;
}

int NoDevice(Shelf& shelf, std::ostream& out, std::ostream& err) {
    if (shelf.Stopping()) {
        err << "tolv-update: interrupted\n";
        return kExitInterrupted;
    }
    if (shelf.options.mode == OutputMode::Json) {
        out << Dump({{"event", "summary"}, {"exit_code", kExitNotFound}, {"devices", 0}}) << "\n";
    } else {
        out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
    }
    return kExitNotFound;
}

void PrintTable(const std::vector<ShelfDevice>& devices, const std::vector<DeviceResult>& results, std::ostream& out) {
    std::size_t width = std::string("DEVICE").size();
    for (const ShelfDevice& device : devices) width = std::max(width, device.Label().size());
    auto cell = [](std::string text, std::size_t w) {
        text.resize(std::max(w, text.size()), ' ');
        return text;
    };
    out << cell("DEVICE", width) << "  BEFORE  AFTER  RESULT\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out << cell(devices[i].Label(), width) << "  " << cell(Version(results[i].before), 6) << "  "
            << cell(Version(results[i].after), 5) << "  " << OutcomeText(results[i]) << "\n";
    }
}

}  // namespace

int RunUpdateAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    auto shelf = std::make_unique<Shelf>(options, out, err);
    if (!Assemble(*shelf, scenario, err)) return kExitUsage;
    const std::vector<ShelfDevice> devices = WaitForDevices(*shelf);
    if (devices.empty()) return NoDevice(*shelf, out, err);

    shelf->printer.SetDevices(devices);
    // A restarted node can refuse us for a moment, until udev has given it
    // its permissions; that is said only for a device that does not come back.
    shelf->stack.watcher->Hold(true);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        shelf->runs.push_back(std::make_unique<DeviceRun>(*shelf, i, devices[i]));
    }
    for (auto& run : shelf->runs) run->Start();

    int pressesSeen = 0;
    while (true) {
        {
            std::unique_lock lock(shelf->mutex);
            if (shelf->changed.wait_for(lock, kMainLoopPeriod, [&] { return shelf->finished == shelf->runs.size(); })) {
                break;
            }
        }
        const int presses = shelf->Presses();
        if (presses > pressesSeen) {
            if (pressesSeen == 0 && shelf->downloading.load() > 0) shelf->printer.Say(kTextFirstInterrupt);
            pressesSeen = presses;
            shelf->WakeAll();
        }
        shelf->printer.Flush(false);
    }
    for (auto& run : shelf->runs) run->Join();
    shelf->stack.watcher->Hold(false);

    std::vector<DeviceResult> results;
    for (const auto& run : shelf->runs) results.push_back(run->Result());
    const int code = ExitCodeOf(results);
    if (std::any_of(results.begin(), results.end(), [](const DeviceResult& r) {
            return r.outcome == Outcome::Failed && r.error.find("did not come back") != std::string::npos;
        })) {
        shelf->stack.watcher->SayHeld();
    }
    shelf->printer.Flush(true);
    if (options.mode == OutputMode::Json) {
        nlohmann::json summary = {{"event", "summary"}, {"exit_code", code}, {"devices", results.size()}};
        for (Outcome outcome : {Outcome::Updated, Outcome::UpToDate, Outcome::NotSupported, Outcome::Failed,
                                Outcome::Ambiguous, Outcome::Interrupted}) {
            summary[OutcomeCode(outcome)] = CountOf(results, outcome);
        }
        out << Dump(summary) << "\n";
    } else {
        PrintTable(devices, results, out);
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    out.flush();

    shelf->printer.QuietDiagnostics();
    for (auto& run : shelf->runs) run->WindUp();
    // Real devices' monitors stay blocked in their reads until the devices
    // go; they are abandoned with the process, and so is what they use.
    if (!shelf->stack.choice.simulated) (void)shelf.release();
    return code;
}

int RunStatusAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    Shelf shelf(options, out, err);
    if (!Assemble(shelf, scenario, err)) return kExitUsage;
    const std::vector<ShelfDevice> devices = WaitForDevices(shelf);
    if (devices.empty()) return NoDevice(shelf, out, err);

    bool failed = false;
    nlohmann::json array = nlohmann::json::array();
    for (const ShelfDevice& device : devices) {
        if (!device.problem.empty()) {
            err << "error: " << device.Label() << ": " << device.problem << "\n";
            failed = true;
            continue;
        }
        DeviceFilter filter(shelf.stack.Top(), kSupportedVendorId, shelf.stack.filter.get());
        filter.Follow(device.identity, device.location);
        CHID hid(filter, *shelf.diagnostics, kSupportedVendorId);
        if (!hid.FindDevice()) {
            err << "error: " << device.Label() << ": the device went away\n";
            failed = true;
            continue;
        }
        FeatureChannel channel(hid, shelf.clock);
        const DeviceStatus status = ShowDeviceStatus(channel, hid);
        const std::string& path = hid.connection.device.path;
        if (options.mode == OutputMode::Json) {
            nlohmann::json j = FoundJson({status.deviceLine, status.stateLine, hid.connection.releaseNumber, KindCode(status.kind),
                                          status.offerUpdate, path, device.location, device.serial});
            j["device"] = device.Label();
            array.push_back(std::move(j));
        } else {
            out << device.Label() << "  " << path << "  " << status.deviceLine << "  " << status.stateLine << "\n";
        }
        if (IsOpenHandle(hid.connection.readHandle)) shelf.stack.Top().Close(hid.connection.readHandle);
        shelf.stack.Top().Close(hid.connection.controlHandle);
    }
    shelf.printer.Flush(true);
    if (options.mode == OutputMode::Json) out << Dump(array, 2) << "\n";
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tolv::cli
