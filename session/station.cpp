/*
 * Runs an update session for each inserted device on a thread of its own and hands the finished
 * ones back to the thread that polls. Look() surveys the devices and starts an Insertion for a key
 * that present_ does not hold; its thread runs the session, fills in the InsertionEnd and puts
 * itself on ended_. The next Look() or Finish() joins that thread and reports the end. present_,
 * leaving_ and rows_ are used without a lock and belong to the polling thread; mutex_ guards
 * ended_, live_ and turnsTaken_, which the session threads share.
 */
#include "session/station.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "device/identity.h"
#include "update/catalog.h"
#include "update/firmware_images.h"

namespace tolv {

namespace {

// The survey saw the device a moment ago; its own search finds it at once
// unless it has just been pulled out.
constexpr std::uint64_t kFindAgainMs = 2000;

// present_, ignored_ and the set of devices seen in a pass are all looked up by this key, so they
// must all get it from here.
std::string KeyOf(const SurveyedDevice& device) { return device.identity.empty() ? device.path : device.identity; }

std::string RowLabel(const SurveyedDevice& device) {
    if (!device.location.empty()) return device.location;
    return device.Label();
}

}  // namespace

// One insertion: its session on a thread of its own, its events handed to
// the station's listener under its row.
struct Station::Insertion final : public SessionListener {
    // The object must stay at one address once started: its thread, the session's callbacks and
    // ended_ hold bare pointers to it. Moving it from present_ to leaving_ moves only the
    // unique_ptr.
    Insertion(Station& s, std::size_t n, std::size_t r, SurveyedDevice d)
        : station(s),
          number(n),
          row(r),
          device(std::move(d)),
          filter(s.platform_, s.supportedVendorId_, s.base_) {}

    void Run() {
        end.number = number;
        end.row = row;
        end.identity = device.identity;
        end.location = device.location;
        end.serial = device.serial;
        end.started = std::chrono::system_clock::now();
        if (!device.problem.empty()) {
            // Two devices with one identity, or one that cannot be told from
            // another after its restart: nothing is sent, and that is its result.
            end.result.outcome = device.ambiguous ? SessionOutcome::Ambiguous : SessionOutcome::Failed;
            end.result.error = device.problem;
            station.listener_.Error(row, device.problem);
        } else {
            SessionOptions options;
            options.identity = device.identity;
            options.location = device.location;
            options.findWithinMs = kFindAgainMs;
            options.rebootTimeoutSeconds = station.options_.rebootTimeoutSeconds;
            options.stop = station.options_.stop;
            options.takeTurn = [this] { return station.TakeTurn(); };
            options.giveTurn = [this] { station.GiveTurn(); };
            options.downloading = station.options_.downloading;
            options.busy = station.options_.busy;
            options.holdOpenFailures = station.options_.holdOpenFailures;
            session = std::make_unique<DeviceSession>(filter, filter, station.clock_, station.diagnostics_,
                                                      station.supportedVendorId_, *this, std::move(options));
            {
                // Listed before Run() so that WakeAll() can reach the session from its first wait
                // on. It is taken off the list afterwards, but the session object stays, as its
                // monitors may still be running.
                std::lock_guard lock(station.mutex_);
                station.live_.push_back(session.get());
            }
            end.result = session->Run();
            {
                std::lock_guard lock(station.mutex_);
                station.live_.erase(std::find(station.live_.begin(), station.live_.end(), session.get()));
            }
            // The survey had just listed this device, so not finding it means it was pulled out in
            // between; that is recorded as a failure with its reason.
            if (end.result.outcome == SessionOutcome::NotFound) {
                end.result.outcome = SessionOutcome::Failed;
                end.result.error = "the device went away before its update";
            }
        }
        end.serial = serial.empty() ? device.serial : serial;
        // `sent` is set by the first progress report with more than 0 bytes. Without one, imageId
        // stays 0 and the hash empty, so the record names no image that the device never received.
        if (sent) {
            if (const CatalogRow* catalogRow = FindCatalogRow(static_cast<DeviceKind>(end.kind))) {
                end.imageId = catalogRow->imageId;
                for (const CarriedImage& image : CarriedImages()) {
                    if (image.id == end.imageId) end.imageSha256 = HexText(image.sha256);
                }
            }
        }
        end.ended = std::chrono::system_clock::now();
        // This is the hand-over: `end` must be complete before the push, since the polling thread
        // reads it afterwards.
        std::lock_guard lock(station.mutex_);
        station.ended_.push_back(this);
    }

    // SessionListener, on this insertion's thread.
    void DeviceLineChanged(const std::string& text) override { station.listener_.Line(row, text); }
    void StateLineChanged(const std::string& text) override { station.listener_.Line(row, text); }
    void Progress(int percent, std::uint32_t sent_, std::uint32_t total) override {
        if (sent_ > 0) sent = true;
        station.listener_.Progress(row, percent, sent_, total);
    }
    void Message(const std::string& text) override { station.listener_.Message(row, text); }
    void Error(const std::string& text) override { station.listener_.Error(row, text); }
    void Found(const DeviceFacts& facts) override {
        end.kind = facts.kind;
        serial = facts.serial;
        station.listener_.Found(row, facts);
    }
    void Back(const DeviceFacts& facts) override { station.listener_.Back(row, facts); }
    void Lost() override { station.listener_.Lost(row); }

    Station& station;
    const std::size_t number;
    const std::size_t row;
    const SurveyedDevice device;
    DeviceFilter filter;
    std::unique_ptr<DeviceSession> session;
    std::thread thread;
    InsertionEnd end;
    std::string serial;
    bool sent = false;
    bool handedOver = false;  // the front end's thread only
};

Station::Station(HidPlatform& platform, HidPlatform* base, Clock& clock, DiagnosticSink& diagnostics,
                 std::uint16_t supportedVendorId, StationListener& listener, StationOptions options)
    : platform_(platform),
      base_(base),
      clock_(clock),
      diagnostics_(diagnostics),
      supportedVendorId_(supportedVendorId),
      listener_(listener),
      options_(std::move(options)) {}

// Finish() comes first, so no session is still in its Run() when the monitors are dealt with. It
// waits for the sessions and does not stop them; the stop has to be asked for beforehand.
Station::~Station() {
    Finish();
    // Insertions without a session have no monitor to end. A released one leaves a null pointer in
    // its container, so present_ and leaving_ must not be used after these loops.
    auto windUp = [this](std::unique_ptr<Insertion>& insertion) {
        if (!insertion->session) return;
        if (options_.simulated) {
            insertion->session->WindUp(true);
        } else if (!insertion->session->MonitorsEnded()) {
            // A real device's monitor stays in its read until the device
            // goes; it is abandoned with the process, and what it uses too.
            insertion->session->WindUp(false);
            (void)insertion.release();
        }
    };
    for (auto& [key, insertion] : present_) windUp(insertion);
    for (auto& insertion : leaving_) windUp(insertion);
}

// Rows are only ever added, so an index stays valid for the station's life. With rows port:1 and
// port:2, a device at port:2 gets 1, and one at port:5 is appended as 2 and announced.
std::size_t Station::RowFor(const SurveyedDevice& device) {
    const std::string label = RowLabel(device);
    const auto it = std::find(rows_.begin(), rows_.end(), label);
    if (it != rows_.end()) return static_cast<std::size_t>(it - rows_.begin());
    rows_.push_back(label);
    listener_.RowAdded(rows_.size() - 1, label);
    return rows_.size() - 1;
}

// The key must not be in present_ any more: the assignment would destroy the old insertion, and a
// thread not yet joined would end the process. Arrived is told before the thread starts, so that
// it comes before the session's own events.
void Station::Start(const SurveyedDevice& device, std::size_t row) {
    auto insertion = std::make_unique<Insertion>(*this, ++arrivals_, row, device);
    listener_.Arrived(row, insertion->number, device);
    Insertion* raw = insertion.get();
    present_[KeyOf(device)] = std::move(insertion);
    try {
        raw->thread = std::thread([raw] { raw->Run(); });
    } catch (const std::system_error&) {
        // No thread for it: it ends at once, said and recorded as failed.
        raw->end.number = raw->number;
        raw->end.row = row;
        raw->end.identity = device.identity;
        raw->end.location = device.location;
        raw->end.serial = device.serial;
        raw->end.started = raw->end.ended = std::chrono::system_clock::now();
        raw->end.result.outcome = SessionOutcome::Failed;
        raw->end.result.error = "the system gave no thread for its update";
        listener_.Error(row, raw->end.result.error);
        // With no thread to join, HandOverEnded() goes straight to the report, and this end takes
        // the same way out as the others.
        std::lock_guard lock(mutex_);
        ended_.push_back(raw);
    }
}

// The list is swapped out under the lock, then joined and reported without it, so a slow listener
// does not hold up sessions that are ending. handedOver is set before Ended, so Running() no
// longer counts the insertion when the listener asks.
void Station::HandOverEnded() {
    std::vector<Insertion*> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (Insertion* insertion : ended) {
        if (insertion->thread.joinable()) insertion->thread.join();
        insertion->handedOver = true;
        listener_.Ended(insertion->end);
    }
}

// The rows of the given ports are made on the first call, in their order and before any device is
// there. Ended insertions are handed over even after a stop; only the survey is skipped then.
void Station::Look() {
    if (rows_.empty()) {
        for (const std::string& port : options_.ports) {
            rows_.push_back(port);
            listener_.RowAdded(rows_.size() - 1, port);
        }
    }
    HandOverEnded();
    // The devices that went are let go once their monitors have returned.
    leaving_.erase(std::remove_if(leaving_.begin(), leaving_.end(),
                                  [](const std::unique_ptr<Insertion>& insertion) {
                                      return !insertion->session || insertion->session->MonitorsEnded();
                                  }),
                   leaving_.end());
    if (options_.stop && options_.stop() != StopLevel::None) return;

    const std::vector<SurveyedDevice> devices = SurveyDevices(platform_, supportedVendorId_, options_.verdictText);
    std::set<std::string> seen;
    for (const SurveyedDevice& device : devices) {
        const std::string key = KeyOf(device);
        if (!options_.ports.empty() &&
            std::find(options_.ports.begin(), options_.ports.end(), device.location) == options_.ports.end()) {
            // Told once per key: ignored_ is never emptied, so plugging the device in again stays
            // silent.
            if (ignored_.insert(key).second) listener_.Ignored(device);
            continue;
        }
        seen.insert(key);
        // A key already present means no new update, which is what keeps it to one per insertion.
        // If two devices "T" ended as ambiguous and one is pulled out, the other is surveyed as
        // not ambiguous and is started afresh.
        const auto it = present_.find(key);
        if (it != present_.end()) {
            // One device of two with one identity was pulled out, or a
            // second arrived: what was ended for the pair is not the
            // device's own insertion.
            const bool changed = it->second->handedOver && it->second->device.ambiguous != device.ambiguous;
            if (!changed) continue;
            leaving_.push_back(std::move(it->second));
            present_.erase(it);
        }
        // A refusal ends the whole pass: later devices and the departures below wait for another
        // call.
        if (options_.readyForNext && !options_.readyForNext()) return;
        Start(device, RowFor(device));
    }
    // A device missing from the survey counts as gone only after its insertion was handed over.
    // Until then it may just be restarting with its new firmware, and its session must go on.
    for (auto it = present_.begin(); it != present_.end();) {
        if (it->second->handedOver && seen.count(it->first) == 0) {
            listener_.Left(it->second->row);
            leaving_.push_back(std::move(it->second));
            it = present_.erase(it);
        } else {
            ++it;
        }
    }
}

// Wake() runs with mutex_ held, so it must not call TakeTurn() or GiveTurn() on this thread.
void Station::WakeAll() {
    std::lock_guard lock(mutex_);
    for (DeviceSession* session : live_) session->Wake();
}

// leaving_ need not be counted, since insertions move there only after they were handed over.
std::size_t Station::Running() const {
    return static_cast<std::size_t>(std::count_if(present_.begin(), present_.end(),
                                                  [](const auto& entry) { return !entry.second->handedOver; }));
}

std::size_t Station::Kept() const { return present_.size() + leaving_.size(); }

// A session's thread puts itself on ended_ before it returns, so after the joins one hand-over
// collects them all. A second call finds nothing left, which lets the destructor call it again.
void Station::Finish() {
    for (auto& [key, insertion] : present_) {
        if (!insertion->handedOver && insertion->thread.joinable()) insertion->thread.join();
    }
    HandOverEnded();
}

// Does not wait: with jobs = 2 a third caller gets false and has to ask again. Turns are counted
// without a limit too, so that GiveTurn() has one to take back.
bool Station::TakeTurn() {
    std::lock_guard lock(mutex_);
    if (options_.jobs != 0 && turnsTaken_ >= options_.jobs) return false;
    ++turnsTaken_;
    return true;
}

// The lock is let go before WakeAll(), which takes the same mutex. Call it once for each turn
// granted: the count is unsigned, and going below 0 would wrap to a huge number that blocks every
// limited station.
void Station::GiveTurn() {
    {
        std::lock_guard lock(mutex_);
        --turnsTaken_;
    }
    WakeAll();
}

}  // namespace tolv
