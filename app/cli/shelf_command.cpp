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

#include "app/common/abandon.h"
#include "app/common/exit_codes.h"
#include "app/cli/report.h"
#include "app/cli/shelf_printer.h"
#include "app/cli/stop_weigher.h"
#include "session/device_session.h"
#include "session/device_survey.h"
#include "device/diagnostics.h"
#include "device/feature_report.h"
#include "device/identity.h"
#include "tolv_config.h"
#include "update/identify.h"

namespace tolv::cli {

namespace {

// The survey saw the device a moment ago; its own search finds it at once
// unless it has just been pulled out.
constexpr std::uint64_t kFindAgainMs = 2000;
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

std::uint64_t Ms(double seconds) { return static_cast<std::uint64_t>(seconds * 1000.0 + 0.5); }

std::string Dump(const nlohmann::json& json, int indent = -1) {
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- what is connected ------------------------------------------------------

using ShelfDevice = SurveyedDevice;

std::vector<ShelfDevice> Survey(HidPlatform& platform) {
    return SurveyDevices(platform, kSupportedVendorId, [](const InterfaceSurvey& row) { return VerdictText(row); });
}

// --- what became of each --------------------------------------------------

nlohmann::json VersionJson(std::int32_t release) {
    return release == 0 ? nlohmann::json(nullptr) : nlohmann::json(VersionText(release));
}

int ExitCodeOf(const std::vector<DeviceResult>& results) {
    auto any = [&results](Outcome outcome) {
        return std::any_of(results.begin(), results.end(),
                           [outcome](const DeviceResult& r) { return r.outcome == outcome; });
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

// What the devices' threads share: the platform, the printer, the limit on
// downloads at once, and the stop.
struct Shelf {
    explicit Shelf(const ShelfOptions& o, std::ostream& out, std::ostream& err)
        : options(o),
          printer(out, err, PrinterOptions(o)),
          weigher(o.interrupts, {kTextFirstInterrupt, kTextHangUp, kTextTerminated}, downloading,
                  [this](const std::string& text) { printer.Say(text); }) {}

    static ShelfPrinter::Options PrinterOptions(const ShelfOptions& o) {
        return {o.mode, o.progressBar, o.terminalSize, o.verbose};
    }

    ShelfOptions options;
    SteadyClock clock;
    PlatformStack stack;
    ShelfPrinter printer;
    std::atomic<int> downloading{0};
    StopWeigher weigher;
    std::unique_ptr<StreamSink> diagnostics;
    std::vector<std::unique_ptr<DeviceRun>> runs;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t slotsTaken = 0;
    std::size_t finished = 0;

    bool StopRequested() { return Level() != StopLevel::None; }
    StopLevel Level() { return ReplayDiffers(stack) ? StopLevel::Now : weigher.Level(); }
    // The command's thread: weighs what came since it last looked and wakes
    // every device to look at the stop.
    void Poll();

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
    StopLevel levelSeen_ = StopLevel::None;  // the command's thread only
};

// One device: its session on a thread of its own, seeing only this device,
// its events handed to the printer under its index.
class DeviceRun final : public SessionListener {
public:
    DeviceRun(Shelf& shelf, std::size_t index, ShelfDevice device, bool statusOnly = false)
        : shelf_(shelf),
          index_(index),
          device_(std::move(device)),
          filter_(shelf.stack.Top(), kSupportedVendorId, shelf.stack.filter.get()) {
        SessionOptions options;
        options.identity = device_.identity;
        options.location = device_.location;
        options.findWithinMs = kFindAgainMs;
        options.rebootTimeoutSeconds = shelf.options.rebootTimeoutSeconds;
        options.statusOnly = statusOnly;
        options.stop = [&shelf] { return shelf.Level(); };
        options.takeTurn = [&shelf] { return shelf.TakeSlot(); };
        options.giveTurn = [&shelf] { shelf.GiveSlot(); };
        options.downloading = &shelf.downloading;
        if (shelf.options.onDownloadTick) {
            options.onDownloadTick = [&shelf, index] { shelf.options.onDownloadTick(index); };
        }
        session_ = std::make_unique<DeviceSession>(filter_, filter_, shelf.clock, *shelf.diagnostics,
                                                   kSupportedVendorId, *this, std::move(options));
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
    // Any thread: the session looks at the shelf again (a slot came free, a stop).
    void Wake() { session_->Wake(); }
    const DeviceResult& Result() const { return result_; }
    DeviceSession& Session() { return *session_; }
    // After the thread: a simulated device's monitor is woken and joined; a
    // real one stays in its read and is abandoned with the process.
    void WindUp() { session_->WindUp(shelf_.stack.choice.simulated); }

    // SessionListener, on this device's thread.
    void DeviceLineChanged(const std::string& text) override { shelf_.printer.Line(index_, text); }
    void StateLineChanged(const std::string& text) override { shelf_.printer.Line(index_, text); }
    void Progress(int percent, std::uint32_t sent, std::uint32_t total) override {
        shelf_.printer.Progress(index_, percent, sent, total);
    }
    void Message(const std::string& text) override { shelf_.printer.Error(index_, text, true); }
    void Error(const std::string& text) override { shelf_.printer.Error(index_, text, false); }
    void Found(const DeviceFacts& facts) override { shelf_.printer.Event(index_, FactsEvent("found", facts)); }
    void Back(const DeviceFacts& facts) override { shelf_.printer.Event(index_, FactsEvent("back", facts)); }
    void Lost() override { shelf_.printer.Event(index_, {{"event", "lost"}}); }

private:
    static nlohmann::json FactsEvent(const char* name, const DeviceFacts& facts) {
        nlohmann::json json = FoundJson(facts);
        json["event"] = name;
        return json;
    }

    DeviceResult Drive() {
        if (!device_.problem.empty()) {
            DeviceResult result;
            result.outcome = device_.ambiguous ? Outcome::Ambiguous : Outcome::Failed;
            result.error = device_.problem;
            shelf_.printer.Error(index_, result.error, false);
            return result;
        }
        const SessionResult session = session_->Run();
        DeviceResult result;
        result.before = session.before;
        result.after = session.after;
        result.error = session.error;
        result.outcome = OutcomeOf(session.outcome);
        if (session.outcome == SessionOutcome::Interrupted) {
            // Stopped before anything was sent: said, since the person may
            // be waiting for this device too.
            if (session.stoppedAt == StoppedAt::BeforeTheDownload) {
                shelf_.printer.Say("tolv-update: " + device_.Label() + ": not updated: " + kTextNotBegun);
            } else if (session.stoppedAt == StoppedAt::InTheDownload) {
                shelf_.printer.Event(index_, {{"event", "message"}, {"text", session.error}});
            }
        }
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
    std::unique_ptr<DeviceSession> session_;
    std::thread thread_;
    DeviceResult result_;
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
    // A device's thread may have weighed the change already; whoever did,
    // every device looks again.
    const StopLevel level = Level();
    if (level == levelSeen_) return;
    levelSeen_ = level;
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
    return true;
}

// The devices present, searching every 100 ms for up to --wait seconds
// until there is one. Empty when none came, or a stop ended the wait.
std::vector<ShelfDevice> WaitForDevices(Shelf& shelf) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(shelf.options.waitSeconds));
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
    SessionOptions options;
    options.identity = device.identity;
    options.location = device.location;
    options.findWithinMs = kFindAgainMs;
    options.statusOnly = true;
    options.stop = [&shelf] { return shelf.Level(); };
    // Its lines are printed in the devices' order once all are asked.
    SessionListener silent;
    DeviceSession session(filter, filter, shelf.clock, *shelf.diagnostics, kSupportedVendorId, silent,
                          std::move(options));
    const SessionResult result = session.Run();
    const DeviceFacts facts = session.Facts();
    session.WindUp(shelf.stack.choice.simulated);
    switch (result.outcome) {
        case SessionOutcome::Interrupted: row.asked = false; return row;
        case SessionOutcome::NotFound:
        case SessionOutcome::Failed:
        case SessionOutcome::Ambiguous:
            row.error = result.outcome == SessionOutcome::Ambiguous ? result.error : "the device went away";
            return row;
        default: break;
    }
    row.json = FoundJson(facts);
    row.json["device"] = device.Label();
    row.line = device.Label() + "  " + facts.path + "  " + facts.deviceLine + "  " + facts.stateLine;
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
    if (!shelf->stack.choice.simulated) app::Abandon(shelf);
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
