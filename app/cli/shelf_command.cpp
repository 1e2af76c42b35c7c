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

// What the commands on every device share: the platform, the printer and the
// stop. `status --all` asks its devices itself; `update --all` hands them to
// the runner.
struct Shelf {
    explicit Shelf(const ShelfOptions& o, std::ostream& out, std::ostream& err)
        : options(o), printer(out, err, {o.update.mode, o.update.progressBar, o.terminalSize, o.update.verbose}) {}

    // Ctrl-C is weighed by how many downloads run now.
    void Weigh(const std::atomic<int>& downloading) {
        weigher = std::make_unique<StopWeigher>(options.update.interrupts,
                                                StopWeigher::Texts{kTextFirstInterrupt, kTextHangUp, kTextTerminated},
                                                downloading, [this](const std::string& text) { printer.Say(text); });
    }

    ShelfOptions options;
    SteadyClock clock;
    PlatformStack stack;
    ShelfPrinter printer;
    std::unique_ptr<StopWeigher> weigher;
    std::unique_ptr<StreamSink> diagnostics;

    bool StopRequested() { return Level() != StopLevel::None; }
    StopLevel Level() {
        if (ReplayDiffers(stack)) return StopLevel::Now;
        return weigher ? weigher->Level() : StopLevel::None;
    }
};

// What `update --all` shows of each device, and what became of each.
class ShelfFront final : public PrintingListener {
public:
    explicit ShelfFront(Shelf& shelf) : PrintingListener(shelf.printer), shelf_(shelf) {}

    void RowAdded(std::size_t /*row*/, const std::string& label) override {
        printer_.AddDevice(label);
        labels.push_back(label);
        results.emplace_back();
    }
    void Arrived(std::size_t /*row*/, std::size_t /*number*/, const SurveyedDevice& /*device*/) override {
        if (held_) return;
        // A restarted node can refuse us for a moment, until udev has given
        // it its permissions; that is said only for a device that does not
        // come back.
        shelf_.stack.watcher->Hold(true);
        held_ = true;
    }

    void Ended(const DeviceEnd& end) override {
        const SessionResult& session = end.result;
        if (session.outcome == SessionOutcome::Interrupted) {
            // Stopped before anything was sent: said, since the person may
            // be waiting for this device too.
            if (session.stoppedAt == StoppedAt::BeforeTheDownload) {
                printer_.Say("tolv-update: " + end.label + ": not updated: " + kTextNotBegun);
            } else if (session.stoppedAt == StoppedAt::InTheDownload) {
                printer_.Event(end.row, {{"event", "message"}, {"text", session.error}});
            }
        }
        const DeviceResult result = ResultOf(end);
        nlohmann::json event = {{"event", "result"},
                                {"result", OutcomeCode(result.outcome)},
                                {"version_before", VersionJson(result.before)},
                                {"version_after", VersionJson(result.after)}};
        if (!result.error.empty()) event["error"] = result.error;
        printer_.Event(end.row, std::move(event));
        printer_.Finished(end.row, result);
        results[end.row] = result;
    }

    // Released once every device has ended.
    void Release() {
        if (held_) shelf_.stack.watcher->Hold(false);
        held_ = false;
    }

    std::vector<std::string> labels;    // by row
    std::vector<DeviceResult> results;  // by row

private:
    Shelf& shelf_;
    bool held_ = false;
};

bool Assemble(Shelf& shelf, const std::string* scenario, std::ostream& err) {
    ShelfPrinter* printer = &shelf.printer;
    if (!AssemblePlatform(shelf.stack, scenario, shelf.clock, shelf.options.update.decorate, std::nullopt,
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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(shelf.options.update.waitSeconds));
    std::vector<ShelfDevice> devices = Survey(shelf.stack.Top());
    while (devices.empty() && !shelf.StopRequested() && std::chrono::steady_clock::now() < deadline) {
        shelf.printer.Flush(false);
        // Looked at every 20 ms, so that Ctrl-C ends a long wait at once.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollPeriodMs);
        while (!shelf.StopRequested() && std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(kMainLoopPeriod);
        }
        if (shelf.StopRequested()) break;
        devices = Survey(shelf.stack.Top());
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
    if (shelf.options.update.mode == OutputMode::Json) {
        out << (command == Command::Update ? Dump(SummaryJson(code, {})) : Dump(nlohmann::json::array(), 2)) << "\n";
    } else if (code == kExitNotFound) {
        out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    return code;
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
    auto front = std::make_unique<ShelfFront>(*shelf);

    RunnerOptions runnerOptions;
    runnerOptions.settings.jobs = options.jobs;
    runnerOptions.settings.rebootTimeoutSeconds = options.update.rebootTimeoutSeconds;
    runnerOptions.take.arrivals = false;
    runnerOptions.take.waitSeconds = options.update.waitSeconds;
    runnerOptions.take.rowPerDevice = true;
    Shelf* shelfPtr = shelf.get();
    runnerOptions.hooks.stop = [shelfPtr] { return shelfPtr->Level(); };
    runnerOptions.hooks.verdictText = [](const InterfaceSurvey& row) { return VerdictText(row); };
    runnerOptions.hooks.onDownloadTick = options.onDownloadTick;
    runnerOptions.hooks.afterLook = [shelfPtr] { shelfPtr->printer.Flush(false); };
    runnerOptions.hooks.simulated = shelf->stack.choice.simulated;
    auto runner =
        std::make_unique<DeviceRunner>(shelf->stack.Top(), shelf->stack.filter.get(), shelf->clock, *shelf->diagnostics,
                                       kSupportedVendorId, front.get(), std::move(runnerOptions), nullptr);
    shelf->Weigh(runner->Downloading());
    runner->Run();
    front->Release();
    if (runner->Taken() == 0) {
        shelf->printer.Flush(false);
        return NoDevice(*shelf, Command::Update, out, err);
    }

    const std::vector<DeviceResult>& results = front->results;
    const int code = ExitCodeOf(results);
    if (std::any_of(results.begin(), results.end(), [](const DeviceResult& r) {
            return r.outcome == Outcome::Failed && r.error.find("did not come back") != std::string::npos;
        })) {
        shelf->stack.watcher->SayHeld();
    }
    shelf->printer.Flush(true);
    if (options.update.mode == OutputMode::Json) {
        out << Dump(SummaryJson(code, results)) << "\n";
    } else {
        PrintTable(front->labels, results, out);
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    out.flush();

    shelf->printer.QuietDiagnostics();
    runner->WindUp();
    // Real devices' monitors stay blocked in their reads until the devices
    // go; they are abandoned with the process, and so is what they use.
    if (!shelf->stack.choice.simulated) {
        app::Abandon(runner);
        app::Abandon(shelf);
        app::Abandon(front);
    }
    return code;
}

int RunStatusAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    Shelf shelf(options, out, err);
    const std::atomic<int> noDownloads{0};
    shelf.Weigh(noDownloads);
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
        (void)shelf.Level();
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
        } else if (options.update.mode == OutputMode::Json) {
            array.push_back(row.json);
        } else {
            out << row.line << "\n";
        }
    }
    if (options.update.mode == OutputMode::Json) out << Dump(array, 2) << "\n";
    if (shelf.StopRequested()) {
        err << "tolv-update: interrupted\n";
        return kExitInterrupted;
    }
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tolv::cli
