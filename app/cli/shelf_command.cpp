#include "app/cli/shelf_command.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "app/common/exit_codes.h"
#include "app/cli/report.h"
#include "app/cli/shelf_printer.h"
#include "device/diagnostics.h"
#include "session/device_runner.h"
#include "tolv_config.h"

namespace tolv::cli {

namespace {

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

// --- the shelf --------------------------------------------------------------

// The commands on every device: the console's plumbing, and the shelf's words
// for a stop.
struct Shelf : RunnerConsole {
    Shelf(const ShelfOptions& o, std::ostream& out, std::ostream& err)
        : RunnerConsole(o.update, o.terminalSize, out, err), options(o) {}
    void Weigh(const std::atomic<int>& downloading) {
        RunnerConsole::Weigh({kTextFirstInterrupt, kTextHangUp, kTextTerminated}, downloading);
    }
    ShelfOptions options;
};

// What `update --all` shows of each device, and what became of each.
class ShelfFront final : public PrintingListener {
public:
    explicit ShelfFront(Shelf& shelf) : PrintingListener(shelf.printer), shelf_(shelf) {
        MuteFailuresWhen([&shelf] { return ReplayDiffers(shelf.stack); });
    }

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
        // A replay that met another call stopped every device; none of them
        // was stopped by a person, and what the device did is not known.
        const std::string differs = ReplayDiffers(shelf_.stack) ? ReplayDifferenceAtResult(shelf_.stack) : "";
        if (differs.empty() && session.outcome == SessionOutcome::Interrupted) {
            // Stopped before anything was sent: said, since the person may
            // be waiting for this device too.
            if (session.stoppedAt == StoppedAt::BeforeTheDownload) {
                printer_.Say("tolv-update: " + end.label + ": not updated: " + kTextNotBegun);
            } else if (session.stoppedAt == StoppedAt::InTheDownload) {
                printer_.Event(end.row, {{"event", "message"}, {"text", session.error}});
            }
        }
        const DeviceResult result = AtADifference(ResultOf(end), differs);
        printer_.Event(end.row, ResultJson(result));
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

enum class Command { Update, Status };

// Nothing to work on: none found, or stopped while waiting. A script still
// gets the shape it was promised: the summary with every count, or an array.
int NoDevice(Shelf& shelf, Command command, std::ostream& out, std::ostream& err) {
    const bool differs = !ReplayDifferenceAtResult(shelf.stack).empty();
    const int code = differs ? kExitFailed : shelf.StopRequested() ? kExitInterrupted : kExitNotFound;
    if (shelf.options.update.mode == OutputMode::Json) {
        out << (command == Command::Update ? Dump(SummaryJson(code, {}, "")) : Dump(nlohmann::json::array(), 2))
            << "\n";
    } else if (code == kExitNotFound) {
        out << kTextDeviceNotFound << "\n" << kTextWaiting << "\n";
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    return code;
}

// What `status --all` prints, in the devices' order once all are asked.
class StatusFront final : public RunnerListener {
public:
    void RowAdded(std::size_t /*row*/, const std::string& /*label*/) override { ends.emplace_back(); }
    void Ended(const DeviceEnd& end) override { ends[end.row] = end; }
    std::vector<DeviceEnd> ends;  // by row
};

// The runner on the devices present, with the shelf's printer and stop.
std::unique_ptr<DeviceRunner> ShelfRunner(Shelf& shelf, RunnerListener& front, bool statusOnly) {
    const ShelfOptions& options = shelf.options;
    RunnerOptions runnerOptions;
    runnerOptions.settings.rebootTimeoutSeconds = options.update.rebootTimeoutSeconds;
    runnerOptions.take.arrivals = false;
    runnerOptions.take.waitSeconds = options.update.waitSeconds;
    runnerOptions.take.rowPerDevice = true;
    runnerOptions.take.statusOnly = statusOnly;
    // Each device's exchanges block only its own thread: a few are asked at
    // once, and a stop leaves the rest unasked.
    if (statusOnly) runnerOptions.take.atOnce = options.jobs != 0 ? options.jobs : kStatusJobs;
    if (!statusOnly) runnerOptions.settings.jobs = options.jobs;
    runnerOptions.hooks = shelf.Hooks();
    runnerOptions.hooks.onDownloadTick = options.onDownloadTick;
    auto runner =
        std::make_unique<DeviceRunner>(shelf.stack.Top(), shelf.stack.filter.get(), shelf.clock, *shelf.diagnostics,
                                       kSupportedVendorId, &front, std::move(runnerOptions), nullptr);
    shelf.Weigh(runner->Downloading());
    return runner;
}

}  // namespace

int RunUpdateAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    auto shelf = std::make_unique<Shelf>(options, out, err);
    if (!shelf->Assemble(scenario, err)) return kExitUsage;
    auto front = std::make_unique<ShelfFront>(*shelf);
    std::unique_ptr<DeviceRunner> runner = ShelfRunner(*shelf, *front, false);
    runner->Run();
    front->Release();
    if (runner->Taken() == 0) {
        shelf->printer.Flush(false);
        return NoDevice(*shelf, Command::Update, out, err);
    }

    // A replay that differs ends as a difference, said once as the run ends.
    const std::string differs = ReplayDifferenceAtResult(shelf->stack);
    std::vector<DeviceResult> results = front->results;
    for (DeviceResult& result : results) result = AtADifference(result, differs);
    const int code = differs.empty() ? ShelfExitCode(results) : kExitFailed;
    if (AnyDidNotComeBack(results)) shelf->stack.watcher->SayHeld();
    shelf->printer.Flush(true);
    if (options.update.mode == OutputMode::Json) {
        out << Dump(SummaryJson(code, results, differs)) << "\n";
    } else {
        PrintTable(front->labels, results, out);
    }
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    out.flush();

    shelf->printer.QuietDiagnostics();
    runner->WindUp();
    return code;
}

int RunStatusAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err) {
    auto shelf = std::make_unique<Shelf>(options, out, err);
    if (!shelf->Assemble(scenario, err)) return kExitUsage;
    auto front = std::make_unique<StatusFront>();
    std::unique_ptr<DeviceRunner> runner = ShelfRunner(*shelf, *front, true);
    runner->Run();
    runner->WindUp();
    if (runner->Taken() == 0) {
        shelf->printer.Flush(false);
        return NoDevice(*shelf, Command::Status, out, err);
    }
    shelf->printer.Flush(true);

    const bool differs = !ReplayDifferenceAtResult(shelf->stack).empty();
    bool failed = differs;
    nlohmann::json array = nlohmann::json::array();
    for (const DeviceEnd& end : front->ends) {
        if (end.result.outcome == SessionOutcome::Interrupted) continue;  // a stop came first
        if (const std::string why = StatusProblem(end); !why.empty()) {
            failed = true;
            if (!differs) err << "error: " << end.label << ": " << why << "\n";  // else none of the device's
        } else if (options.update.mode == OutputMode::Json) {
            nlohmann::json json = FoundJson(end.facts);
            json["device"] = end.label;
            array.push_back(json);
        } else {
            out << end.label << "  " << end.facts.path << "  " << end.facts.deviceLine << "  " << end.facts.stateLine
                << "\n";
        }
    }
    if (options.update.mode == OutputMode::Json) out << Dump(array, 2) << "\n";
    if (!differs && shelf->StopRequested()) {
        err << "tolv-update: interrupted\n";
        return kExitInterrupted;
    }
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tolv::cli
