#include "app/cli/shelf_command.h"

#include <algorithm>
#include <atomic>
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
#include "app/cli/shelf_printer.h"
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
// A device pulled out during its download is noticed by its monitor a
// moment after the failed exchange.
constexpr std::uint64_t kLossNoticedMs = 500;
// How often the command looks at Ctrl-C and writes what the devices said.
constexpr auto kMainLoopPeriod = std::chrono::milliseconds(20);
// `status --all` asks this many devices at once unless --jobs says otherwise.
constexpr std::size_t kStatusJobs = 16;

constexpr const char* kTextFirstInterrupt =
    "tolv-update: firmware downloads are running; stopping them now leaves those devices with partial images. "
    "They go on, and are followed through their restarts; no other device is started. "
    "Press Ctrl-C again to stop anyway.";
constexpr const char* kTextHangUp =
    "tolv-update: the terminal hung up; the firmware downloads go on, since stopping them would leave those "
    "devices with partial images; no other device is started.";
constexpr const char* kTextTerminated =
    "tolv-update: asked to end; the firmware downloads go on, since stopping them would leave those devices with "
    "partial images; no other device is started, and the command ends once they have restarted.";
constexpr const char* kTextStopped = "stopped: the device holds a partial image; run the update again";
constexpr const char* kTextNotBegun = "stopped before its update began";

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

// An interface the search could not make out that may be one of ours: what
// its listing or attributes tell does not rule it out.
bool Unreadable(const InterfaceSurvey& row) {
    switch (row.verdict) {
        case InterfaceVerdict::NoDetails:
        case InterfaceVerdict::NoAttributes: return !ListingRulesOut(row.info, kSupportedVendorId);
        case InterfaceVerdict::NoCaps: return IsCandidate(row);
        default: return false;
    }
}

// The devices whose interfaces the search would accept, one entry per
// identity; two devices with one identity share an entry marked ambiguous;
// then the interfaces that could not be read, each an entry with its problem.
std::vector<ShelfDevice> Survey(HidPlatform& platform) {
    std::vector<ShelfDevice> devices;
    std::vector<HidInterfaceInfo> firsts;
    std::vector<InterfaceSurvey> unreadable;
    for (InterfaceSurvey& row : SurveyInterfaces(platform, kSupportedVendorId)) {
        if (Unreadable(row)) {
            unreadable.push_back(row);
            continue;
        }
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
    // An interface that may be one of ours but could not be read is no
    // device to update, and no device to pass over in silence either: the
    // person expected it on the shelf. A collection of a device that is
    // there already is that device's business.
    for (const InterfaceSurvey& row : unreadable) {
        const std::string identity = IdentityOf(row.info);
        const bool known = !identity.empty() && std::any_of(devices.begin(), devices.end(), [&](const ShelfDevice& d) {
            return d.identity == identity;
        });
        if (known) continue;
        ShelfDevice device{identity, row.info.path, row.info.location, row.info.serial, VerdictText(row), false};
        devices.push_back(std::move(device));
    }
    return devices;
}

// --- what became of each --------------------------------------------------

nlohmann::json VersionJson(std::int32_t release) {
    return release == 0 ? nlohmann::json(nullptr) : nlohmann::json(VersionText(release));
}

int ExitCodeOf(const std::vector<DeviceResult>& results) {
    auto any = [&results](Outcome outcome) {
        return std::any_of(results.begin(), results.end(), [outcome](const DeviceResult& r) { return r.outcome == outcome; });
    };
    if (results.empty()) return kExitNotFound;
    if (any(Outcome::Interrupted)) return kExitInterrupted;
    if (any(Outcome::Failed) || any(Outcome::Ambiguous)) return kExitFailed;
    if (any(Outcome::Updated)) return kExitOk;
    // Nothing needed an update; a shelf of devices none of which is
    // supported is a failure, as it is for one.
    return any(Outcome::UpToDate) ? kExitUpToDate : kExitFailed;
}

// --- the shelf --------------------------------------------------------------

class DeviceRun;

// How far a request to stop has gone. Before any download, or with none
// running, Ctrl-C (a hang-up, a request to end) stops every device where it
// is. While downloads run it lets them finish and follows their restarts to
// their results, and starts no other; a second Ctrl-C stops those downloads
// before their next blocks.
enum class Stop { None, LetRunningFinish, Now };

// What the devices' threads share: the platform, the printer, the limit on
// downloads at once, and the stop.
struct Shelf {
    explicit Shelf(const ShelfOptions& o, std::ostream& out, std::ostream& err)
        : options(o), printer(out, err, PrinterOptions(o)) {}

    static ShelfPrinter::Options PrinterOptions(const ShelfOptions& o) {
        return {o.mode, o.progressBar, o.terminalSize, o.verbose};
    }

    ShelfOptions options;
    SteadyClock clock;
    PlatformStack stack;
    ShelfPrinter printer;
    std::unique_ptr<StreamSink> diagnostics;
    std::vector<std::unique_ptr<DeviceRun>> runs;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t slotsTaken = 0;
    std::size_t finished = 0;
    std::atomic<int> downloading{0};
    std::atomic<Stop> stop{Stop::None};

    Stop Stopping() const { return stop.load(); }
    bool StopRequested() const { return stop.load() != Stop::None; }

    // The command's thread: weighs the presses, hang-ups and requests to end
    // that came since it last looked, says what they mean, and wakes every
    // device to look at the stop.
    void Poll();
    void StartCounting() {
        if (options.interrupts == nullptr) return;
        pressesAt_ = options.interrupts->presses.load();
        hangUpsAt_ = options.interrupts->hangUps.load();
        terminationsAt_ = options.interrupts->terminations.load();
    }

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

private:
    int pressesAt_ = 0, hangUpsAt_ = 0, terminationsAt_ = 0;
    int presses_ = 0, hangUps_ = 0, terminations_ = 0;  // seen so far
    bool toldPress_ = false, toldHangUp_ = false, toldTermination_ = false;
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

    // Stopped before anything was sent: said, since the person may be
    // waiting for this device too.
    DeviceResult NotBegun() {
        shelf_.printer.Say("tolv-update: " + device_.Label() + ": not updated: " + kTextNotBegun);
        return Fail(kTextNotBegun, Outcome::Interrupted);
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
        host_.RunUntil([&] { return Connected() || shelf_.StopRequested() || Ambiguous(); },
                       shelf_.clock.NowMs() + kFindAgainMs);
        if (Ambiguous()) return Fail(filter_.Ambiguity(), Outcome::Ambiguous);
        if (!Connected()) {
            return shelf_.StopRequested() ? NotBegun() : Fail("the device went away before its update");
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

        // Its turn to download: a slot, unless a stop came first.
        bool slot = false;
        host_.RunUntil([&] { return shelf_.StopRequested() || (slot = shelf_.TakeSlot()); }, UINT64_MAX);
        if (!slot) return NotBegun();
        if (dialog_->State().phase != WindowPhase::Ready || !dialog_->State().updateEnabled) {
            shelf_.GiveSlot();
            return Fail("the device went away before its update");
        }
        // Counted as downloading before the last look at the stop, so that a
        // stop weighed in between sees it and lets it run.
        ++shelf_.downloading;
        if (shelf_.StopRequested()) {
            --shelf_.downloading;
            shelf_.GiveSlot();
            return NotBegun();
        }
        dialog_->OnUpdateFw();
        // The download runs on its own timer and ends by stopping it, after
        // the finish command or with a message. The first Ctrl-C lets it run
        // (the command warns once, for all); the second stops it before its
        // next block.
        bool stopped = false;
        host_.RunUntil(
            [&] {
                if (shelf_.Stopping() == Stop::Now) return stopped = true;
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
            result.outcome = Outcome::Failed;
            result.error = dialog_->State().lastMessage;
            // A device pulled out reads as its own failure in the window's
            // words; the loss comes a moment later, from the monitor.
            host_.RunUntil([&] { return !Connected(); }, shelf_.clock.NowMs() + kLossNoticedMs);
            if (!Connected()) {
                shelf_.printer.Event(index_, {{"event", "lost"}});
                shelf_.printer.Error(index_, kTextWentAway, false);
                result.error += "; " + std::string(kTextWentAway);
            }
            return result;
        }

        // It restarts with its new firmware, and its own search finds it
        // again by its identity, wherever it comes back.
        bool wentAway = false;
        const bool back = host_.RunUntil(
            [&] {
                if (shelf_.Stopping() == Stop::Now || Ambiguous()) return true;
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

void Shelf::Poll() {
    if (options.interrupts == nullptr) return;
    const int presses = options.interrupts->presses.load() - pressesAt_;
    const int hangUps = options.interrupts->hangUps.load() - hangUpsAt_;
    const int terminations = options.interrupts->terminations.load() - terminationsAt_;
    const bool newPress = presses > presses_, newHangUp = hangUps > hangUps_,
               newTermination = terminations > terminations_;
    presses_ = presses;
    hangUps_ = hangUps;
    terminations_ = terminations;
    if (!newPress && !newHangUp && !newTermination) return;
    const Stop before = stop.load();
    if (before == Stop::Now) return;
    Stop next = before;
    if (presses >= 2) {
        next = Stop::Now;
    } else if (before == Stop::None) {
        next = downloading.load() > 0 ? Stop::LetRunningFinish : Stop::Now;
    }
    if (next == Stop::LetRunningFinish) {
        if (newPress && !toldPress_) printer.Say(kTextFirstInterrupt);
        if (newHangUp && !toldHangUp_) printer.Say(kTextHangUp);
        if (newTermination && !toldTermination_) printer.Say(kTextTerminated);
        toldPress_ = toldPress_ || newPress;
        toldHangUp_ = toldHangUp_ || newHangUp;
        toldTermination_ = toldTermination_ || newTermination;
    }
    stop = next;
    WakeAll();
}

bool Assemble(Shelf& shelf, const std::string* scenario, std::ostream& err) {
    ShelfPrinter* printer = &shelf.printer;
    if (!AssemblePlatform(shelf.stack, scenario, shelf.clock, shelf.options.decorate, std::nullopt,
                          [printer](const std::string& text) { printer->Say(text); })) {
        err << "tolv-update: bad scenario: " << shelf.stack.choice.error << "\n";
        return false;
    }
    shelf.diagnostics = std::make_unique<StreamSink>([printer](const std::string& line) { printer->Diagnostic(line); });
    shelf.StartCounting();
    return true;
}

// The devices present, searching every 100 ms for up to --wait seconds
// until there is one. Empty when none came, or a stop ended the wait.
std::vector<ShelfDevice> WaitForDevices(Shelf& shelf) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(Ms(shelf.options.waitSeconds));
    std::vector<ShelfDevice> devices = Survey(shelf.stack.Top());
    shelf.Poll();
    while (devices.empty() && !shelf.StopRequested() && std::chrono::steady_clock::now() < deadline) {
        shelf.printer.Flush(false);
        // Looked at every 20 ms, so that Ctrl-C ends a long wait at once.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollPeriodMs);
        while (!shelf.StopRequested() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(kMainLoopPeriod);
            shelf.Poll();
        }
        if (shelf.StopRequested()) break;
        devices = Survey(shelf.stack.Top());
        shelf.Poll();
    }
    shelf.printer.Flush(false);
    if (shelf.StopRequested()) devices.clear();
    return devices;
}

enum class Command { Update, Status };

// Nothing to work on: none found, or stopped while waiting. A script still
// gets the shape it was promised: the summary with every count, or an array.
int NoDevice(Shelf& shelf, Command command, std::ostream& out, std::ostream& err) {
    const int code = shelf.StopRequested() ? kExitInterrupted : kExitNotFound;
    if (shelf.options.mode == OutputMode::Json) {
        out << (command == Command::Update ? Dump(SummaryJson(code, {})) : Dump(nlohmann::json::array(), 2)) << "\n";
    } else if (code == kExitNotFound) {
        out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    return code;
}

std::vector<std::string> Labels(const std::vector<ShelfDevice>& devices) {
    std::vector<std::string> labels;
    for (const ShelfDevice& device : devices) labels.push_back(device.Label());
    return labels;
}

// What `status --all` learnt of one device.
struct StatusRow {
    bool asked = false;  // false: a stop came first
    std::string error;   // why there is no status
    std::string line;
    nlohmann::json json;
};

StatusRow AskStatus(Shelf& shelf, const ShelfDevice& device) {
    StatusRow row;
    row.asked = true;
    if (!device.problem.empty()) {
        row.error = device.problem;
        return row;
    }
    DeviceFilter filter(shelf.stack.Top(), kSupportedVendorId, shelf.stack.filter.get());
    filter.Follow(device.identity, device.location);
    CHID hid(filter, *shelf.diagnostics, kSupportedVendorId);
    if (!hid.FindDevice()) {
        row.error = "the device went away";
        return row;
    }
    FeatureChannel channel(hid, shelf.clock);
    const DeviceStatus status = ShowDeviceStatus(channel, hid);
    const std::string& path = hid.connection.device.path;
    row.json = FoundJson({status.deviceLine, status.stateLine, hid.connection.releaseNumber, KindCode(status.kind),
                          status.offerUpdate, path, device.location, device.serial});
    row.json["device"] = device.Label();
    row.line = device.Label() + "  " + path + "  " + status.deviceLine + "  " + status.stateLine;
    if (IsOpenHandle(hid.connection.readHandle)) shelf.stack.Top().Close(hid.connection.readHandle);
    shelf.stack.Top().Close(hid.connection.controlHandle);
    return row;
}

}  // namespace

int RunUpdateAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    auto shelf = std::make_unique<Shelf>(options, out, err);
    if (!Assemble(*shelf, scenario, err)) return kExitUsage;
    const std::vector<ShelfDevice> devices = WaitForDevices(*shelf);
    if (devices.empty()) return NoDevice(*shelf, Command::Update, out, err);

    shelf->printer.SetDevices(Labels(devices));
    // A restarted node can refuse us for a moment, until udev has given it
    // its permissions; that is said only for a device that does not come back.
    shelf->stack.watcher->Hold(true);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        shelf->runs.push_back(std::make_unique<DeviceRun>(*shelf, i, devices[i]));
    }
    for (auto& run : shelf->runs) run->Start();

    while (true) {
        {
            std::unique_lock lock(shelf->mutex);
            if (shelf->changed.wait_for(lock, kMainLoopPeriod, [&] { return shelf->finished == shelf->runs.size(); })) {
                break;
            }
        }
        shelf->Poll();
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
        out << Dump(SummaryJson(code, results)) << "\n";
    } else {
        PrintTable(Labels(devices), results, out);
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
    if (devices.empty()) return NoDevice(shelf, Command::Status, out, err);

    // Each device's exchanges block only the thread that asks it, so a few
    // threads take the devices one after another; a stop leaves the rest
    // unasked.
    std::vector<StatusRow> rows(devices.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> working{std::min(devices.size(), options.jobs != 0 ? options.jobs : kStatusJobs)};
    std::vector<std::thread> workers;
    for (std::size_t w = 0, n = working.load(); w < n; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < devices.size() && !shelf.StopRequested(); i = next++) {
                rows[i] = AskStatus(shelf, devices[i]);
            }
            --working;
        });
    }
    while (working.load() > 0) {
        std::this_thread::sleep_for(kMainLoopPeriod);
        shelf.Poll();
        shelf.printer.Flush(false);
    }
    for (std::thread& worker : workers) worker.join();
    shelf.printer.Flush(true);

    bool failed = false;
    nlohmann::json array = nlohmann::json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const StatusRow& row = rows[i];
        if (!row.asked) continue;
        if (!row.error.empty()) {
            err << "error: " << devices[i].Label() << ": " << row.error << "\n";
            failed = true;
        } else if (options.mode == OutputMode::Json) {
            array.push_back(row.json);
        } else {
            out << row.line << "\n";
        }
    }
    if (options.mode == OutputMode::Json) out << Dump(array, 2) << "\n";
    if (shelf.StopRequested()) {
        err << "tolv-update: interrupted\n";
        return kExitInterrupted;
    }
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tolv::cli
