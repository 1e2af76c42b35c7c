#include "session/device_runner.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "device/found_device.h"
#include "device/identity.h"
#include "session/station_board.h"
#include "ui/window_host.h"
#include "update/catalog.h"
#include "update/firmware_images.h"

namespace tolv {

namespace {

// The survey saw the device a moment ago; its own search finds it at once
// unless it has just been pulled out.
constexpr std::uint64_t kFindAgainMs = 2000;
// How often a station looks for devices that arrived or went.
constexpr auto kSurveyPeriod = std::chrono::milliseconds(kPollPeriodMs);
// How often a shelf looks at its stop and lets its printer write: Ctrl-C
// ends a long wait for a first device at once.
constexpr auto kShelfPeriod = std::chrono::milliseconds(20);

// A device is known by its identity where it is plugged in: two devices
// that share a serial number on two ports are two insertions, each with its
// own port, tile and record.
std::string KeyOf(const SurveyedDevice& device) {
    if (device.key.empty()) return device.path;
    return device.location.empty() ? device.key : device.key + "@" + device.location;
}

// The words for an interface that may be ours but cannot be read, where the
// front end has none of its own.
std::string Unreadable(const InterfaceSurvey& row) {
    const std::string why = row.error.text.empty() ? std::string("unknown error") : row.error.text;
    switch (row.verdict) {
        case InterfaceVerdict::CannotOpen: return "cannot open: " + why;
        case InterfaceVerdict::NoDetails: return "cannot read its details: " + why;
        case InterfaceVerdict::NoAttributes: return "cannot read its attributes: " + why;
        case InterfaceVerdict::NoCaps: return "cannot read its capabilities: " + why;
        default: break;
    }
    return why;
}

std::string RowLabel(const SurveyedDevice& device) {
    if (!device.location.empty()) return device.location;
    return device.Label();
}

}  // namespace

std::string TornLineText(const std::string& path) {
    return path + ": its last line was cut short (a station was stopped while writing it) and has been removed";
}

std::string TornLineRecordsText(std::size_t records) {
    return "; the " + std::to_string(records) + " records before it are intact and the chain goes on from them";
}

Result<RunLedger> OpenRunLedger(const std::string& path) {
    RunLedger opened;
    if (path.empty()) return opened;
    Result<Ledger::Opened> ledger = Ledger::Open(path);
    if (!ledger) return ledger.Err().Context("cannot keep the ledger " + path);
    opened.ledger = std::move(ledger->ledger);
    opened.torn = std::move(ledger->torn);
    opened.records = ledger->records;
    return opened;
}

// One device: its session on a thread of its own, its events handed to the
// board and the listener under its row.
struct DeviceRunner::Device final : public SessionListener {
    Device(DeviceRunner& r, std::size_t n, std::size_t rw, SurveyedDevice d)
        : runner(r),
          number(n),
          row(rw),
          found(r.platform_, std::exchange(d.examined, nullptr)),
          device(std::move(d)),
          filter(found, r.supportedVendorId_, r.base_) {
        end.number = number;
        end.row = row;
        end.label = device.Label();
        end.identity = device.identity;
        end.location = device.location;
        end.serial = device.serial;
        end.problem = device.problem;
    }

    template <typename Call>
    void Tell(Call call) {
        call(static_cast<RunnerListener&>(*runner.board_));
        if (runner.listener_ != nullptr) call(*runner.listener_);
    }

    void Run() {
        end.started = std::chrono::system_clock::now();
        if (!device.problem.empty()) {
            // Two devices with one identity, or one that cannot be told from
            // another after its restart: nothing is sent, and that is its result.
            end.result.outcome = device.ambiguous ? SessionOutcome::Ambiguous : SessionOutcome::Failed;
            end.result.error = device.problem;
            Tell([&](RunnerListener& l) { l.Error(row, device.problem); });
        } else if (!runner.WaitToBegin(ticket)) {
            end.result.outcome = SessionOutcome::Interrupted;
            end.result.error = kTextNotBegun;
        } else {
            const StationSettings& settings = runner.options_.settings;
            const RunnerHooks& hooks = runner.options_.hooks;
            SessionOptions options;
            options.identity = device.key;
            options.location = device.location;
            options.findWithinMs = kFindAgainMs;
            options.rebootTimeoutSeconds = settings.rebootTimeoutSeconds;
            options.statusOnly = runner.options_.take.statusOnly;
            options.stop = [this] { return runner.Level(); };
            options.takeTurn = [this] { return runner.TakeTurn(); };
            options.giveTurn = [this] { runner.GiveTurn(); };
            options.downloading = &runner.downloading_;
            options.busy = &runner.busy_;
            options.holdOpenFailures = hooks.holdOpenFailures;
            if (hooks.onDownloadTick) options.onDownloadTick = [this] { runner.options_.hooks.onDownloadTick(row); };
            session = std::make_unique<DeviceSession>(filter, filter, runner.clock_, runner.diagnostics_,
                                                      runner.supportedVendorId_, *this, std::move(options));
            {
                std::lock_guard lock(runner.mutex_);
                runner.live_.push_back(session.get());
            }
            end.result = session->Run();
            end.facts = session->Facts();
            {
                std::lock_guard lock(runner.mutex_);
                runner.live_.erase(std::find(runner.live_.begin(), runner.live_.end(), session.get()));
            }
            runner.LetNextBegin();
            if (end.result.outcome == SessionOutcome::NotFound) {
                end.result.outcome = SessionOutcome::Failed;
                end.result.error = "the device went away before its update";
            }
        }
        // A handle the look kept for a session that never began is let go now.
        found.LetGo();
        Ended();
    }

    void Ended() {
        if (!serial.empty()) end.serial = serial;
        // Named whenever any block reached the device: its image is then no
        // longer what it was, whatever became of the rest.
        if (end.result.sent.blockWritten) {
            if (const CatalogRow* catalogRow = FindCatalogRow(static_cast<DeviceKind>(end.kind))) {
                end.imageId = catalogRow->imageId;
                for (const CarriedImage& image : CarriedImages()) {
                    if (image.id == end.imageId) end.imageSha256 = HexText(image.sha256);
                }
            }
        }
        end.outcome = OutcomeOf(end.result.outcome);
        end.ended = std::chrono::system_clock::now();
        {
            std::lock_guard lock(runner.mutex_);
            runner.ended_list_.push_back(this);
        }
        // The runner hands it over (and may take the next device at its
        // port) as soon as it hears.
        runner.platform_.WakeChangeWait();
    }

    // SessionListener, on this device's thread.
    void Phase(SessionPhase phase) override {
        Tell([&](RunnerListener& l) { l.Phase(row, phase); });
    }
    void DeviceLineChanged(const std::string& text) override {
        Tell([&](RunnerListener& l) { l.Line(row, text); });
    }
    void StateLineChanged(const std::string& text) override {
        Tell([&](RunnerListener& l) { l.Line(row, text); });
    }
    void Progress(int percent, std::uint32_t bytes, std::uint32_t total) override {
        Tell([&](RunnerListener& l) { l.Progress(row, percent, bytes, total); });
    }
    void Message(const std::string& text) override {
        Tell([&](RunnerListener& l) { l.Message(row, text); });
    }
    void Error(const std::string& text) override {
        Tell([&](RunnerListener& l) { l.Error(row, text); });
    }
    void Found(const DeviceFacts& facts) override {
        end.kind = facts.kind;
        serial = facts.serial;
        Tell([&](RunnerListener& l) { l.Found(row, facts); });
    }
    void Back(const DeviceFacts& facts) override {
        Tell([&](RunnerListener& l) { l.Back(row, facts); });
    }
    void Lost() override {
        Tell([&](RunnerListener& l) { l.Lost(row); });
    }

    DeviceRunner& runner;
    const std::size_t number;
    const std::size_t row;
    // The session's first search starts from what the look found.
    FoundDevicePlatform found;
    const SurveyedDevice device;
    DeviceFilter filter;
    std::unique_ptr<DeviceSession> session;
    std::thread thread;
    DeviceEnd end;
    std::string serial;
    std::size_t ticket = 0;   // its place in the order sessions begin
    bool handedOver = false;  // the runner's thread only
};

DeviceRunner::DeviceRunner(HidPlatform& platform, HidPlatform* base, Clock& clock, DiagnosticSink& diagnostics,
                           std::uint16_t supportedVendorId, RunnerListener* listener, RunnerOptions options,
                           std::unique_ptr<Ledger> ledger)
    : platform_(platform),
      base_(base),
      clock_(clock),
      diagnostics_(diagnostics),
      supportedVendorId_(supportedVendorId),
      listener_(listener),
      options_(std::move(options)),
      ledger_(std::move(ledger)) {
    if (ledger_) {
        tally_.ledgerPath = ledger_->Path();
        tally_.ledgerRecords = ledger_->Records();
        tally_.ledgerEndNote = ledger_->EndNote();
        tally_.ledgerLastHash = ledger_->LastHash();
    }
    board_ = std::make_unique<StationBoard>(options_.settings.name, [this] { return Tally(); });
}

DeviceRunner::~DeviceRunner() {
    if (thread_.joinable()) {
        Stop(StopLevel::Now);
        thread_.join();
    }
    Finish();
    std::vector<std::unique_ptr<Device>> devices = InOrder();
    // Every monitor's read is woken and its thread joined, a real device's
    // too: nothing outlives the runner.
    for (std::unique_ptr<Device>& device : devices) {
        if (device->session && !woundUp_) device->session->WindUp();
    }
    for (std::unique_ptr<Device>& device : devices) device.reset();
}

std::vector<std::unique_ptr<DeviceRunner::Device>> DeviceRunner::InOrder() {
    std::vector<std::unique_ptr<Device>> devices;
    for (auto& [key, device] : present_) devices.push_back(std::move(device));
    for (auto& device : leaving_) devices.push_back(std::move(device));
    present_.clear();
    leaving_.clear();
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a->number < b->number; });
    return devices;
}

void DeviceRunner::WindUp() {
    Finish();
    std::vector<Device*> devices;
    for (auto& [key, device] : present_) devices.push_back(device.get());
    for (auto& device : leaving_) devices.push_back(device.get());
    std::sort(devices.begin(), devices.end(), [](const Device* a, const Device* b) { return a->number < b->number; });
    for (Device* device : devices) {
        if (device->session) device->session->WindUp();
    }
    woundUp_ = true;
}

StopLevel DeviceRunner::Level() const {
    StopLevel level = static_cast<StopLevel>(level_.load());
    if (options_.hooks.stop) level = std::max(level, options_.hooks.stop());
    // A ledger that cannot be written ends the run as a first Ctrl-C does.
    if (level == StopLevel::None && (ledgerBroken_.load() || ledgerFull_.load())) return StopLevel::LetRunningFinish;
    return level;
}

RunTally DeviceRunner::Tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
}

void DeviceRunner::Stop(StopLevel level) {
    int now = level_.load();
    while (static_cast<int>(level) > now && !level_.compare_exchange_weak(now, static_cast<int>(level))) {
    }
    platform_.WakeChangeWait();
}

void DeviceRunner::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void DeviceRunner::Join() {
    if (thread_.joinable()) thread_.join();
}

void DeviceRunner::Run() {
    const bool shelf = !options_.take.arrivals;
    const auto period = shelf ? kShelfPeriod : kSurveyPeriod;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(options_.take.waitSeconds * 1000 + 0.5));
    StopLevel levelSeen = StopLevel::None;
    // Read before the look it decides on: whatever comes during that look
    // moves it again, and the wait after it returns at once.
    std::uint64_t changes = platform_.Changes();
    bool first = true;
    for (;;) {
        const StopLevel level = Level();
        const bool stopping = level != StopLevel::None;
        bool reason = first;
        first = false;
        if (level != levelSeen || (stopping && !shelf)) {
            reason = reason || level != levelSeen;
            levelSeen = level;
            WakeAll();
        }
        Look(changes, reason);
        if (options_.hooks.afterLook) options_.hooks.afterLook();
        if (Running() == 0) {
            if (stopping) break;
            // A shelf ends with its devices, or with its wait for a first one.
            if (shelf && (tookOnce_ || std::chrono::steady_clock::now() >= deadline)) break;
        }
        // An arrival, a session's end and a Stop wake the wait; the period
        // is for what cannot wake it (the front end's stop, a shelf's printer,
        // a platform that cannot tell when something changed).
        changes = platform_.WaitForChanges(changes, period);
    }
    Finish();
    ended_.store(true);
}

std::size_t DeviceRunner::RowFor(const SurveyedDevice& device) {
    const std::string label = options_.take.rowPerDevice ? device.Label() : RowLabel(device);
    if (!options_.take.rowPerDevice) {
        const auto it = std::find(rows_.begin(), rows_.end(), label);
        if (it != rows_.end()) return static_cast<std::size_t>(it - rows_.begin());
    }
    rows_.push_back(label);
    board_->RowAdded(rows_.size() - 1, label);
    if (listener_ != nullptr) listener_->RowAdded(rows_.size() - 1, label);
    return rows_.size() - 1;
}

void DeviceRunner::Begin(const SurveyedDevice& found) {
    // The kept handle goes to the device's session alone; what the front
    // ends hear of (and may keep) holds none.
    SurveyedDevice surveyed = found;
    surveyed.examined = nullptr;
    const std::size_t row = RowFor(surveyed);
    auto device = std::make_unique<Device>(*this, ++arrivals_, row, found);
    ++taken_;
    board_->Arrived(row, device->number, surveyed);
    if (listener_ != nullptr) listener_->Arrived(row, device->number, surveyed);
    Device* raw = device.get();
    if (surveyed.problem.empty()) raw->ticket = tickets_++;
    present_[KeyOf(surveyed)] = std::move(device);
    try {
        raw->thread = std::thread([raw] { raw->Run(); });
    } catch (const std::system_error&) {
        // No thread for it: it ends at once, said and recorded as failed,
        // and gives its place in the order back (no later one has taken one).
        if (surveyed.problem.empty()) --tickets_;
        raw->found.LetGo();
        raw->end.started = std::chrono::system_clock::now();
        raw->end.result.outcome = SessionOutcome::Failed;
        raw->end.result.error = "the system gave no thread for its update";
        raw->Tell([&](RunnerListener& l) { l.Error(row, raw->end.result.error); });
        raw->Ended();
    }
}

void DeviceRunner::Record(DeviceEnd& end) {
    if (!ledger_) return;
    const LedgerEntry entry = LedgerEntryOf(end, options_.settings.name);
    std::string why;
    if (!ledgerBroken_.load()) {
        const Status appended = ledger_->Append(entry);
        if (appended) {
            end.record.written = true;
            end.record.seq = ledger_->Records();
            return;
        }
        why = appended.Err().text;
    }
    if (!ledgerBroken_.exchange(true)) end.record.brokeWith = why.empty() ? "unknown error" : why;
    end.record.unwritten = ledger_->Pending(entry);
}

bool DeviceRunner::HandOverEnded() {
    std::vector<Device*> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_list_);
    }
    for (Device* device : ended) {
        if (device->thread.joinable()) device->thread.join();
        device->handedOver = true;
        DeviceEnd& end = device->end;
        // On the disk before anyone hears of it.
        Record(end);
        {
            std::lock_guard lock(mutex_);
            ++tally_.counts[static_cast<std::size_t>(end.outcome)];
            ++tally_.ended;
            if (ledger_) {
                tally_.ledgerRecords = ledger_->Records();
                tally_.ledgerEndNote = ledger_->EndNote();
                tally_.ledgerLastHash = ledger_->LastHash();
            }
            if (!end.record.unwritten.empty()) ++tally_.unwritten;
            tally_.ledgerBroken = ledgerBroken_.load() || ledgerFull_.load();
            if (end.result.outcome == SessionOutcome::Interrupted && end.result.stoppedAt == StoppedAt::InTheDownload) {
                tally_.partialImages = true;
            }
        }
        board_->Ended(end);
        if (listener_ != nullptr) listener_->Ended(end);
    }
    return !ended.empty();
}

void DeviceRunner::Look(std::uint64_t changes, bool reason) {
    const std::vector<std::string>& ports = options_.settings.ports;
    if (rows_.empty() && !options_.take.rowPerDevice) {
        for (const std::string& port : ports) {
            rows_.push_back(port);
            board_->RowAdded(rows_.size() - 1, port);
            if (listener_ != nullptr) listener_->RowAdded(rows_.size() - 1, port);
        }
    }
    // A device that ended frees its port, and may have left.
    if (HandOverEnded()) reason = true;
    // The devices that went are let go once their monitors have returned.
    leaving_.erase(std::remove_if(leaving_.begin(), leaving_.end(),
                                  [](const std::unique_ptr<Device>& device) {
                                      return !device->session || device->session->MonitorsEnded();
                                  }),
                   leaving_.end());
    if (Level() != StopLevel::None) return;
    const bool arrivals = options_.take.arrivals;
    if (!arrivals && tookOnce_) return;
    // With nothing changed since the last survey and nothing else to look
    // for, a look lists nothing and opens nothing.
    if (!reason && !retry_ && surveyed_ && changes == surveyedAt_) return;
    // A shelf wakes every 20 ms for its stop, but searches no more often
    // than a station: a platform that cannot tell says "changed" each time.
    const auto now = std::chrono::steady_clock::now();
    if (!arrivals && now < nextSurvey_) return;
    nextSurvey_ = now + kSurveyPeriod;
    surveyed_ = true;
    surveyedAt_ = changes;

    // A station serves ports: its devices are told apart by where they are
    // plugged in, and one on a port it does not serve is no rival for one
    // on a port it does. A station keeps the handle each device's
    // examination opened for the session that takes it, so an arrival is
    // opened once per handle of its connection; a shelf's one take searches
    // as a single update does.
    SurveyOptions survey;
    survey.mayPass = &retry_;
    if (arrivals) {
        survey.apart = true;
        survey.keepUsable = true;
        if (!ports.empty()) {
            survey.served = [&ports](const std::string& location) {
                return std::find(ports.begin(), ports.end(), location) != ports.end();
            };
        }
    }
    const std::vector<SurveyedDevice> devices = SurveyDevices(
        platform_, supportedVendorId_, options_.hooks.verdictText ? options_.hooks.verdictText : Unreadable, survey);
    if (!arrivals) {
        if (devices.empty()) return;
        tookOnce_ = true;
        for (const SurveyedDevice& device : devices) Begin(device);
        return;
    }
    std::set<std::string> seen;
    for (const SurveyedDevice& device : devices) {
        const std::string key = KeyOf(device);
        if (!ports.empty() && std::find(ports.begin(), ports.end(), device.location) == ports.end()) {
            if (ignored_.insert(key).second) {
                board_->Ignored(device);
                if (listener_ != nullptr) listener_->Ignored(device);
            }
            continue;
        }
        seen.insert(key);
        const auto it = present_.find(key);
        if (it != present_.end()) {
            // An insertion that ended stays ended while its device stays,
            // whoever arrives or leaves beside it (an ambiguous one too: the
            // other device restarting for a moment makes it no less so).
            // One that ended with its device gone (back from a short bounce
            // between two looks, another device at its port after its
            // restart) is new; so is one found at another node than the one
            // its session ended on: it left and came back while nobody
            // looked, and its old connection holds a node that is gone.
            // Its end is read only once it is handed over: until then its
            // session's thread is still writing it.
            const Device& before = *it->second;
            if (!before.handedOver) continue;
            const bool elsewhere = !before.end.facts.path.empty() && before.end.facts.path != device.path;
            if (!before.end.result.deviceLeft && !elsewhere) continue;
            leaving_.push_back(std::move(it->second));
            present_.erase(it);
        }
        // A port is its running insertion's until that one ends: a device
        // plugged in there while the one before restarts waits, so that
        // what happens to either is told of it alone.
        if (!options_.take.rowPerDevice && RowBusy(RowLabel(device))) continue;
        // The device's record must have its room before the device is touched.
        if (!LedgerReadyForNext()) return;
        Begin(device);
    }
    for (auto it = present_.begin(); it != present_.end();) {
        if (it->second->handedOver && seen.count(it->first) == 0) {
            board_->Left(it->second->row);
            if (listener_ != nullptr) listener_->Left(it->second->row);
            leaving_.push_back(std::move(it->second));
            it = present_.erase(it);
        } else {
            ++it;
        }
    }
}

bool DeviceRunner::LedgerReadyForNext() {
    if (!ledger_) return true;
    if (ledgerBroken_.load() || ledgerFull_.load()) return false;
    const Status ready = ledger_->ReadyForNext();
    if (ready) return true;
    const std::string& why = ready.Err().text;
    // The records of the devices already running have their room: they are
    // still written.
    ledgerFull_.store(true);
    {
        std::lock_guard lock(mutex_);
        tally_.ledgerBroken = true;
    }
    board_->LedgerRefusedNext(ledger_->Path(), why);
    if (listener_ != nullptr) listener_->LedgerRefusedNext(ledger_->Path(), why);
    return false;
}

void DeviceRunner::WakeAll() {
    std::lock_guard lock(mutex_);
    for (DeviceSession* session : live_) session->Wake();
}

bool DeviceRunner::RowBusy(const std::string& label) const {
    return std::any_of(present_.begin(), present_.end(), [&](const auto& entry) {
        const Device& running = *entry.second;
        return !running.handedOver && running.row < rows_.size() && rows_[running.row] == label;
    });
}

std::size_t DeviceRunner::Running() const {
    return static_cast<std::size_t>(
        std::count_if(present_.begin(), present_.end(), [](const auto& entry) { return !entry.second->handedOver; }));
}

void DeviceRunner::Finish() {
    for (auto& [key, device] : present_) {
        if (!device->handedOver && device->thread.joinable()) device->thread.join();
    }
    HandOverEnded();
}

bool DeviceRunner::TakeTurn() {
    std::lock_guard lock(mutex_);
    const std::size_t jobs = options_.settings.jobs;
    if (jobs != 0 && turnsTaken_ >= jobs) return false;
    ++turnsTaken_;
    return true;
}

bool DeviceRunner::WaitToBegin(std::size_t ticket) {
    const std::size_t atOnce = options_.take.atOnce;
    if (atOnce == 0) return true;
    for (;;) {
        // The stop is weighed outside the lock: it may say something.
        if (Level() != StopLevel::None) return false;
        std::unique_lock lock(mutex_);
        // In the order they arrived.
        if (begun_ < atOnce && nextTicket_ == ticket) {
            ++begun_;
            ++nextTicket_;
            beginning_.notify_all();
            return true;
        }
        beginning_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void DeviceRunner::LetNextBegin() {
    if (options_.take.atOnce == 0) return;
    {
        std::lock_guard lock(mutex_);
        --begun_;
    }
    beginning_.notify_all();
}

void DeviceRunner::GiveTurn() {
    {
        std::lock_guard lock(mutex_);
        --turnsTaken_;
    }
    WakeAll();
}

}  // namespace tolv
