#include "app/cli/station_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/cli/report.h"
#include "app/cli/shelf_printer.h"
#include "app/common/exit_codes.h"
#include "device/device_text.h"
#include "device/diagnostics.h"
#include "session/central_forwarder.h"
#include "session/device_runner.h"
#include "session/ledger.h"
#include "tolv_config.h"

namespace tolv::cli {

namespace {

constexpr const char* kTextFirstInterrupt =
    "tolv-update: the station takes no new device; the running firmware downloads finish and their restarts are "
    "followed. Press Ctrl-C again to stop them anyway (those devices would hold partial images).";
constexpr const char* kTextHangUp =
    "tolv-update: the terminal hung up; the station takes no new device, and the running firmware downloads "
    "finish, since stopping them would leave those devices with partial images.";
constexpr const char* kTextTerminated =
    "tolv-update: asked to end; the station takes no new device, and ends once the running firmware downloads "
    "have finished and their devices restarted.";

// At the end, how long the records not yet sent may take to go.
constexpr std::chrono::milliseconds kCentralGrace{3000};

// What the station shows as insertions come and go; the runner has written
// each one's record before it is told of its end.
class StationFront final : public PrintingListener {
public:
    StationFront(const StationCommandOptions& options, std::string name, ShelfPrinter& printer)
        : PrintingListener(printer), options_(options), name_(std::move(name)) {
        printer_.SetHeader([this] { return Header(); });
    }
    void Watch(const DeviceRunner* runner) { runner_.store(runner); }
    // Set before the runner starts, cleared after it has ended.
    void Forward(CentralForwarder* forwarder) { forwarder_.store(forwarder); }

    // Now and then, on the runner's thread: a line when the central
    // database went away, came back or sending stopped, never one per record.
    void LookAtForwarding() {
        CentralForwarder* forwarder = forwarder_.load();
        if (forwarder == nullptr) return;
        if (std::optional<std::string> news = news_.Look(forwarder->Now())) printer_.Say("tolv-update: " + *news);
    }

    // Rows are added here alone, so the runner's and the printer's count alike.
    void RowAdded(std::size_t /*row*/, const std::string& label) override { printer_.AddDevice(label); }
    void Ignored(const SurveyedDevice& device) override {
        printer_.Say("tolv-update: " + device.Label() + (device.location.empty() ? "" : " at " + device.location) +
                     " is not at a --port location; it is left alone");
    }
    void Arrived(std::size_t row, std::size_t number, const SurveyedDevice& device) override {
        printer_.Restart(row, device.Label());
        printer_.Event(row,
                       {{"event", "arrived"},
                        {"insertion", number},
                        {"serial", device.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(device.serial)}});
        if (options_.update.mode == OutputMode::Plain) printer_.Note(row, "arrived");
    }

    void Ended(const DeviceEnd& end) override {
        const DeviceResult result = ResultOf(end);
        nlohmann::json event = ResultJson(result);
        event["insertion"] = end.number;
        if (end.record.written) event["ledger_seq"] = end.record.seq;
        // Only a word to the sender's thread: the database is never waited for here.
        CentralForwarder* forwarder = forwarder_.load();
        if (end.record.written && forwarder != nullptr) forwarder->Appended(end.record.seq);
        if (!end.record.brokeWith.empty()) {
            printer_.Say(LedgerNotWrittenText(options_.station.ledger, end.record.brokeWith,
                                              "every record that could not be written"));
        }
        if (!end.record.unwritten.empty()) {
            printer_.Say("tolv-update: not written to the ledger: " + end.record.unwritten);
        }
        printer_.Event(end.row, std::move(event));
        printer_.Note(end.row, StationEndText(result, end.ended));
    }

    // Before a new device: a ledger that could not keep its record stops
    // the station before the device is touched.
    void LedgerRefusedNext(const std::string& path, const std::string& why) override {
        printer_.Say(LedgerNotWrittenText(path, why, "a record that cannot be written"));
    }

    static nlohmann::json Summary(int exitCode, const RunTally& tally) {
        nlohmann::json summary = {{"event", "summary"}, {"exit_code", exitCode}, {"insertions", tally.ended}};
        for (Outcome outcome : kOutcomes) summary[OutcomeCode(outcome)] = tally.Count(outcome);
        if (!tally.ledgerPath.empty()) {
            summary["ledger"] = tally.ledgerPath;
            summary["ledger_records"] = tally.ledgerRecords;
            summary["unwritten"] = tally.unwritten;
            summary["ledger_last_hash"] = tally.ledgerLastHash;
        }
        return summary;
    }

    std::string SummaryText(const RunTally& tally) const { return StationSummaryText(name_, tally); }

private:
    // Under the printer's lock: the runner's tally takes a lock of its own
    // that no device thread holds while it prints.
    std::string Header() const {
        const DeviceRunner* runner = runner_.load();
        std::string text = StationHeaderText(name_, runner != nullptr ? runner->Tally() : RunTally{},
                                             std::chrono::steady_clock::now() - started_);
        if (CentralForwarder* forwarder = forwarder_.load()) text += "  " + ForwarderText(forwarder->Now());
        return text;
    }

    const StationCommandOptions& options_;
    const std::string name_;
    std::atomic<const DeviceRunner*> runner_{nullptr};
    std::atomic<CentralForwarder*> forwarder_{nullptr};
    ForwarderNews news_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

std::string Printable(const std::string& bytes) { return EscapeDeviceText(bytes); }

}  // namespace

int RunStation(const std::string* scenario, const StationCommandOptions& options, std::ostream& out,
               std::ostream& err) {
#ifdef _WIN32
    // No PostgreSQL client in the Windows builds: a station told to send that
    // silently did not would leave holes in the database.
    if (!options.station.central.empty()) {
        err << "tolv-update: " << kNoCentralOnWindowsText << "\n";
        return kExitUsage;
    }
#elif !TOLV_HAS_CENTRAL
    if (!options.station.central.empty()) {
        err << "tolv-update: " << kNoCentralInThisBuildText << "\n";
        return kExitUsage;
    }
#endif
    // The ledger first: a station that cannot keep its records starts nothing.
    Result<RunLedger> opened = OpenRunLedger(options.station.ledger);
    if (!opened) {
        err << "error: " << opened.Err().text << "\n";
        return kExitFailed;
    }
    RunLedger& ledger = opened.Value();
    if (!ledger.torn.empty()) {
        err << "tolv-update: " << TornLineText(options.station.ledger) << TornLineRecordsText(ledger.records)
            << ". It held: " << Printable(ledger.torn) << "\n";
    }
    std::string name = options.station.name.empty() ? HostName() : options.station.name;
    if (name.empty()) name = "station";

    const UpdateOptions& update = options.update;
    auto console = std::make_unique<RunnerConsole>(update, options.terminalSize, out, err);
    if (!console->Assemble(scenario, err)) return kExitUsage;
    ShelfPrinter& printer = console->printer;
    auto front = std::make_unique<StationFront>(options, name, printer);
    const std::string ledgerPath = ledger.ledger ? ledger.ledger->Path() : std::string();
    const std::size_t records = ledger.ledger ? ledger.ledger->Records() : 0;
    // The ledger is the outbox: the forwarder sends what it holds, from where
    // the database says it has got to, on a thread of its own.
    std::unique_ptr<CentralForwarder> forwarder;
    if (!options.station.central.empty() && !ledgerPath.empty()) {
        forwarder = std::make_unique<CentralForwarder>(options.station.central, ledgerPath, name);
        front->Forward(forwarder.get());
    }

    RunnerOptions runnerOptions;
    runnerOptions.settings = options.station;
    runnerOptions.settings.name = name;
    runnerOptions.hooks = console->Hooks();
    OpenWatcher* watcher = console->stack.watcher.get();
    runnerOptions.hooks.holdOpenFailures = [watcher](bool hold) { watcher->Hold(hold); };
    // Each look writes what came; once a second the header's clock moves.
    auto nextSecond = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    StationFront* shown = front.get();
    runnerOptions.hooks.afterLook = [&printer, shown, nextSecond]() mutable {
        if (std::chrono::steady_clock::now() >= nextSecond) {
            shown->LookAtForwarding();
            printer.Touch();
            nextSecond += std::chrono::seconds(1);
        }
        printer.Flush(false);
    };
    auto runner = std::make_unique<DeviceRunner>(console->stack.Top(), console->stack.filter.get(), console->clock,
                                                 *console->diagnostics, kSupportedVendorId, front.get(),
                                                 std::move(runnerOptions), std::move(ledger.ledger));
    console->Weigh({kTextFirstInterrupt, kTextHangUp, kTextTerminated}, runner->Busy());
    front->Watch(runner.get());

    if (update.mode == OutputMode::Plain) {
        printer.Say("tolv-update: station " + name + " is waiting for devices" +
                    (!ledgerPath.empty() ? "; ledger " + ledgerPath + " (" + std::to_string(records) + " records)"
                                         : std::string("; no ledger")) +
                    (forwarder ? std::string("; sending it to the central database") : std::string()) +
                    ". Ctrl-C stops it.");
    }
    if (forwarder) forwarder->Start();
    runner->Run();
    // A short while to send what is left; the rest waits in the ledger for
    // the station's next start.
    std::optional<ForwarderState> forwarded;
    if (forwarder) {
        forwarder->Stop(kCentralGrace);
        front->LookAtForwarding();
        forwarded = forwarder->Now();
        front->Forward(nullptr);
    }
    printer.Flush(true);

    const RunTally tally = runner->Tally();
    const int code = StationExitCode(tally);
    if (update.mode == OutputMode::Json) {
        nlohmann::json summary = StationFront::Summary(code, tally);
        if (forwarded) summary["central_unsent"] = forwarded->unsent;
        out << Dump(summary) << "\n";
    } else {
        out << front->SummaryText(tally) << "\n";
    }
    // Kept where the ledger is not (the journal), it proves later that no
    // record up to here was taken away.
    if (!tally.ledgerEndNote.empty()) err << "tolv-update: " << tally.ledgerEndNote << "\n";
    if (forwarded && forwarded->unsent > 0) err << "tolv-update: " << LeftUnsentText(forwarded->unsent) << "\n";
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    out.flush();
    printer.QuietDiagnostics();
    front->Watch(nullptr);
    runner.reset();
    return code;
}

}  // namespace tolv::cli
