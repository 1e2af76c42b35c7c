#include "app/cli/station_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "app/common/abandon.h"
#include "app/cli/report.h"
#include "app/cli/shelf_printer.h"
#include "app/cli/stop_weigher.h"
#include "app/common/exit_codes.h"
#include "device/device_text.h"
#include "device/diagnostics.h"
#include "session/ledger.h"
#include "session/station.h"
#include "session/station_board.h"
#include "tolv_config.h"

namespace tolv::cli {

namespace {

// How often the station looks for devices that arrived or went, and at
// Ctrl-C, and writes what the devices said: one wake-up per look while it
// waits (a device's session weighs a stop before each block by itself).
constexpr auto kLookPeriod = std::chrono::milliseconds(kPollPeriodMs);

constexpr const char* kTextFirstInterrupt =
    "tolv-update: the station takes no new device; the running firmware downloads finish and their restarts are "
    "followed. Press Ctrl-C again to stop them anyway (those devices would hold partial images).";
constexpr const char* kTextHangUp =
    "tolv-update: the terminal hung up; the station takes no new device, and the running firmware downloads "
    "finish, since stopping them would leave those devices with partial images.";
constexpr const char* kTextTerminated =
    "tolv-update: asked to end; the station takes no new device, and ends once the running firmware downloads "
    "have finished and their devices restarted.";

std::string Dump(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json VersionJson(std::int32_t release) {
    return release == 0 ? nlohmann::json(nullptr) : nlohmann::json(VersionText(release));
}

std::string TimeOfDay(std::chrono::system_clock::time_point time) {
    // hh:mm:ss UTC, as the ledger keeps it.
    const std::string stamp = Rfc3339Utc(time);
    return stamp.substr(11, 8);
}

std::string Running(std::chrono::steady_clock::duration running) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(running).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// What the station shows, and what it writes to the ledger, as insertions
// come and go.
class StationFront final : public StationListener {
public:
    StationFront(const StationCommandOptions& options, std::string name, ShelfPrinter& printer, Ledger* ledger)
        : options_(options), name_(std::move(name)), printer_(printer), ledger_(ledger) {
        printer_.SetHeader([this] { return Header(); });
    }

    // Rows are added here alone, so the station's and the printer's count alike.
    void RowAdded(std::size_t /*row*/, const std::string& label) override { printer_.AddDevice(label); }
    void Ignored(const SurveyedDevice& device) override {
        printer_.Say("tolv-update: " + device.Label() + (device.location.empty() ? "" : " at " + device.location) +
                     " is not at a --port location; it is left alone");
    }
    void Arrived(std::size_t row, std::size_t number, const SurveyedDevice& device) override {
        printer_.Restart(row, device.Label());
        printer_.Event(row, {{"event", "arrived"},
                             {"insertion", number},
                             {"serial", device.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(device.serial)}});
        if (options_.mode == OutputMode::Plain) printer_.Note(row, "arrived");
    }
    void Line(std::size_t row, const std::string& text) override { printer_.Line(row, text); }
    void Progress(std::size_t row, int percent, std::uint32_t sent, std::uint32_t total) override {
        printer_.Progress(row, percent, sent, total);
    }
    void Message(std::size_t row, const std::string& text) override { printer_.Error(row, text, true); }
    void Error(std::size_t row, const std::string& text) override { printer_.Error(row, text, false); }
    void Found(std::size_t row, const DeviceFacts& facts) override { printer_.Event(row, FactsEvent("found", facts)); }
    void Back(std::size_t row, const DeviceFacts& facts) override { printer_.Event(row, FactsEvent("back", facts)); }
    void Lost(std::size_t row) override { printer_.Event(row, {{"event", "lost"}}); }

    // On the command's thread: written to the ledger first, then shown.
    void Ended(const InsertionEnd& end) override {
        DeviceResult result;
        result.outcome = OutcomeOf(end.result.outcome);
        result.before = end.result.before;
        result.after = end.result.after;
        result.error = end.result.error;
        if (end.result.outcome == SessionOutcome::Interrupted && end.result.stoppedAt == StoppedAt::InTheDownload) {
            partialImages_ = true;
        }

        nlohmann::json event = {{"event", "result"},
                                {"insertion", end.number},
                                {"result", OutcomeCode(result.outcome)},
                                {"version_before", VersionJson(result.before)},
                                {"version_after", VersionJson(result.after)}};
        if (!result.error.empty()) event["error"] = result.error;
        if (ledger_ != nullptr) {
            const LedgerEntry entry = LedgerEntryOf(end, name_);
            std::string line, why;
            if (!ledgerBroken_.load() && ledger_->Append(entry, line, why)) {
                event["ledger_seq"] = ledger_->Records();
            } else {
                if (!ledgerBroken_.exchange(true)) {
                    printer_.Say("error: the ledger " + ledger_->Path() + " could not be written: " + why +
                                 ". The station takes no new device; the running downloads finish; every record "
                                 "that could not be written follows on stderr.");
                }
                unwritten_.push_back(ledger_->Pending(entry));
                printer_.Say("tolv-update: not written to the ledger: " + unwritten_.back());
            }
        }
        counts_[static_cast<std::size_t>(result.outcome)].fetch_add(1);
        ++insertions_;
        printer_.Event(end.row, std::move(event));
        const std::string text = result.outcome == Outcome::Updated
                                     ? "updated from " + VersionText(result.before) + " to " + VersionText(result.after)
                                     : OutcomeText(result);
        printer_.Note(end.row, text + " (" + TimeOfDay(end.ended) + " UTC)");
    }

    // Before each new device: a ledger that could not keep its record
    // stops the station before the device is touched.
    bool ReadyForNext() {
        std::string why;
        if (ledger_ == nullptr || (!LedgerBroken() && ledger_->ReadyForNext(why))) return true;
        // The running devices' records have their room: they are written.
        if (!LedgerBroken() && !ledgerFull_.exchange(true)) {
            printer_.Say("error: the ledger " + ledger_->Path() + " could not be written: " + why +
                         ". The station takes no new device; the running downloads finish; a record that cannot "
                         "be written follows on stderr.");
        }
        return false;
    }

    bool LedgerBroken() const { return ledgerBroken_.load() || ledgerFull_.load(); }
    bool PartialImages() const { return partialImages_; }

    nlohmann::json Summary(int exitCode) const {
        nlohmann::json summary = {{"event", "summary"}, {"exit_code", exitCode}, {"insertions", insertions_.load()}};
        for (Outcome outcome : kOutcomes) summary[OutcomeCode(outcome)] = Count(outcome);
        if (ledger_ != nullptr) {
            summary["ledger"] = ledger_->Path();
            summary["ledger_records"] = ledger_->Records();
            summary["unwritten"] = unwritten_.size();
            summary["ledger_last_hash"] = ledger_->LastHash();
        }
        return summary;
    }

    std::string SummaryText() const {
        return "station " + name_ + " stopped: " + std::to_string(insertions_.load()) + " insertions: " +
               std::to_string(Count(Outcome::Updated)) + " updated, " + std::to_string(Count(Outcome::UpToDate)) +
               " already up to date, " + std::to_string(Count(Outcome::NotSupported)) + " not supported, " +
               std::to_string(Count(Outcome::Failed)) + " failed, " + std::to_string(Count(Outcome::Ambiguous)) +
               " ambiguous, " + std::to_string(Count(Outcome::Interrupted)) + " interrupted";
    }

private:
    std::size_t Count(Outcome outcome) const { return counts_[static_cast<std::size_t>(outcome)].load(); }

    // Under the printer's lock: counters only.
    std::string Header() const {
        std::string text = "Station " + name_ + "  updated " + std::to_string(Count(Outcome::Updated)) +
                           "  up to date " + std::to_string(Count(Outcome::UpToDate)) + "  not supported " +
                           std::to_string(Count(Outcome::NotSupported)) + "  failed " +
                           std::to_string(Count(Outcome::Failed)) + "  ambiguous " +
                           std::to_string(Count(Outcome::Ambiguous));
        if (LedgerBroken()) text += "  LEDGER NOT WRITTEN";
        return text + "  running " + Running(std::chrono::steady_clock::now() - started_);
    }

    static nlohmann::json FactsEvent(const char* name, const DeviceFacts& facts) {
        nlohmann::json json = FoundJson(facts);
        json["event"] = name;
        return json;
    }

    const StationCommandOptions& options_;
    const std::string name_;
    ShelfPrinter& printer_;
    Ledger* ledger_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<std::size_t> counts_[6] = {};
    std::atomic<std::size_t> insertions_{0};
    std::atomic<bool> ledgerBroken_{false};
    std::atomic<bool> ledgerFull_{false};  // no room for another device's record
    bool partialImages_ = false;
    std::vector<std::string> unwritten_;
};

std::string Printable(const std::string& bytes) { return EscapeDeviceText(bytes); }

}  // namespace

int RunStation(const std::string* scenario, const StationCommandOptions& options, std::ostream& out,
               std::ostream& err) {
    // The ledger first: a station that cannot keep its records starts nothing.
    std::unique_ptr<Ledger> ledger;
    if (options.ledger) {
        Ledger::Opened opened = Ledger::Open(*options.ledger);
        if (!opened.ledger) {
            err << "error: cannot keep the ledger " << *options.ledger << ": " << opened.error << "\n";
            return kExitFailed;
        }
        if (!opened.torn.empty()) {
            err << "tolv-update: " << *options.ledger
                << ": its last line was cut short (a station was stopped while writing it) and has been removed; "
                   "the "
                << opened.records << " records before it are intact and the chain goes on from them. It held: "
                << Printable(opened.torn) << "\n";
        }
        ledger = std::move(opened.ledger);
    }
    std::string name = options.name.empty() ? HostName() : options.name;
    if (name.empty()) name = "station";

    auto clock = std::make_unique<SteadyClock>();
    auto stack = std::make_unique<PlatformStack>();
    auto printer = std::make_unique<ShelfPrinter>(
        out, err, ShelfPrinter::Options{options.mode, options.progressBar, options.terminalSize, options.verbose});
    ShelfPrinter* printerPtr = printer.get();
    if (!AssemblePlatform(*stack, scenario, *clock, options.decorate, std::nullopt,
                          [printerPtr](const std::string& text) { printerPtr->Say(text); })) {
        err << "tolv-update: bad scenario: " << stack->choice.error << "\n";
        return kExitUsage;
    }
    auto diagnostics =
        std::make_unique<StreamSink>([printerPtr](const std::string& line) { printerPtr->Diagnostic(line); });
    auto busy = std::make_unique<std::atomic<int>>(0);
    auto weigher = std::make_unique<StopWeigher>(options.interrupts,
                                                 StopWeigher::Texts{kTextFirstInterrupt, kTextHangUp, kTextTerminated},
                                                 *busy, [printerPtr](const std::string& text) { printerPtr->Say(text); });
    auto front = std::make_unique<StationFront>(options, name, *printer, ledger.get());
    StationFront* frontPtr = front.get();
    StopWeigher* weigherPtr = weigher.get();

    StationOptions stationOptions;  // copied into the station
    stationOptions.ports = options.ports;
    stationOptions.jobs = options.jobs;
    stationOptions.rebootTimeoutSeconds = options.rebootTimeoutSeconds;
    // A ledger that cannot be written ends the station as a first Ctrl-C does.
    stationOptions.stop = [weigherPtr, frontPtr] {
        const StopLevel level = weigherPtr->Level();
        if (level == StopLevel::None && frontPtr->LedgerBroken()) return StopLevel::LetRunningFinish;
        return level;
    };
    stationOptions.busy = busy.get();
    stationOptions.verdictText = [](const InterfaceSurvey& row) { return VerdictText(row); };
    OpenWatcher* watcher = stack->watcher.get();
    stationOptions.holdOpenFailures = [watcher](bool hold) { watcher->Hold(hold); };
    stationOptions.simulated = stack->choice.simulated;
    stationOptions.readyForNext = [frontPtr] { return frontPtr->ReadyForNext(); };
    auto station = std::make_unique<Station>(stack->Top(), stack->filter.get(), *clock, *diagnostics,
                                             kSupportedVendorId, *front, std::move(stationOptions));

    if (options.mode == OutputMode::Plain) {
        printer->Say("tolv-update: station " + name + " is waiting for devices" +
                     (ledger ? "; ledger " + ledger->Path() + " (" + std::to_string(ledger->Records()) + " records)"
                             : std::string("; no ledger")) +
                     ". Ctrl-C stops it.");
    }
    StopLevel levelSeen = StopLevel::None;
    auto nextLook = std::chrono::steady_clock::now();
    auto nextSecond = nextLook + std::chrono::seconds(1);
    for (;;) {
        const StopLevel now = weigher->Level();
        const bool stopping = now != StopLevel::None || front->LedgerBroken();
        if (now != levelSeen || stopping) {
            levelSeen = now;
            station->WakeAll();
        }
        // Hands over what ended; unless stopping, takes the devices that came.
        station->Look();
        if (stopping && station->Running() == 0) break;
        const auto time = std::chrono::steady_clock::now();
        if (time >= nextSecond) {
            printer->Touch();
            nextSecond += std::chrono::seconds(1);
        }
        printer->Flush(false);
        nextLook = std::max(nextLook + kLookPeriod, time);
        std::this_thread::sleep_until(nextLook);
    }
    station->Finish();
    printer->Flush(true);

    int code = kExitOk;
    if (front->LedgerBroken()) {
        code = kExitFailed;
    } else if (front->PartialImages()) {
        code = kExitInterrupted;
    }
    if (options.mode == OutputMode::Json) {
        out << Dump(front->Summary(code)) << "\n";
    } else {
        out << front->SummaryText() << "\n";
    }
    // Kept where the ledger is not (the journal), it proves later that no
    // record up to here was taken away.
    if (ledger) err << "tolv-update: " << ledger->EndNote() << "\n";
    if (code == kExitInterrupted) err << "tolv-update: interrupted\n";
    out.flush();
    printer->QuietDiagnostics();
    station.reset();
    // Real devices' monitors may still be blocked in their reads; they are
    // abandoned with the process, and so is what they use.
    if (!stack->choice.simulated) {
        app::Abandon(stack);
        app::Abandon(clock);
        app::Abandon(diagnostics);
        app::Abandon(printer);
        app::Abandon(front);
    }
    return code;
}

}  // namespace tolv::cli
