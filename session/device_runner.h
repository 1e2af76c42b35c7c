// The one runner for many devices. It surveys what is connected, runs a
// device session for each device on a thread of its own, hands out the
// turns to download (at most `jobs` at once), weighs the stop, keeps the
// ledger and ends each device: its record is on the disk before anyone is
// told of its end. `update --all` is the runner taking the devices present
// once and no arrivals after; a station is the same runner left running,
// taking each device that arrives (an insertion: a device, known by its
// identity, that appears; its own restart after the update belongs to it;
// pulled out and plugged in again, it is a new one).
//
// Front ends only print or draw: they hear the runner's events through a
// listener (the sessions' events on the sessions' threads, the ends on the
// runner's) and the station windows read its board.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "session/device_filter.h"
#include "session/device_session.h"
#include "session/device_survey.h"
#include "session/ledger.h"
#include "session/outcome.h"
#include "session/station_settings.h"

namespace tolv {

class StationBoard;

// What became of one device (a station's insertion, a shelf's device).
struct DeviceEnd {
    std::size_t number = 0;  // from 1, in the order of arrival
    std::size_t row = 0;     // the row (a station's port, a shelf's device) it was on
    std::string label;       // the device's own name (its identity, or its path)
    std::string identity;
    std::string location;
    std::string serial;
    std::int32_t kind = 0;
    int imageId = 0;  // the image sent, or 0 when none was
    std::string imageSha256;
    std::string problem;  // why the survey found it cannot be updated on its own; empty: none
    SessionResult result;
    DeviceFacts facts;  // what its session knew of it at the end
    Outcome outcome = Outcome::Failed;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;

    // What the ledger made of it (nothing when there is none).
    struct Record {
        bool written = false;
        std::size_t seq = 0;    // its number in the ledger, when written
        std::string unwritten;  // when not: the line it would have had
        std::string brokeWith;  // why the ledger could not be written, at the first record it refused
    } record;
};

// The counts over every device that ended, and the ledger's state.
struct RunTally {
    std::array<std::size_t, 6> counts{};  // by Outcome
    std::size_t ended = 0;                // devices (insertions) ended, whatever became of them
    std::string ledgerPath;               // empty: no ledger
    std::size_t ledgerRecords = 0;
    std::size_t unwritten = 0;   // records that could not be written
    std::string ledgerLastHash;  // the `hash` of the last record written
    std::string ledgerEndNote;   // where the chain ends, in words to keep elsewhere; empty: no ledger
    bool ledgerBroken = false;   // a record could not be written: no new device is taken
    bool partialImages = false;  // a download was stopped in its middle

    std::size_t Count(Outcome outcome) const { return counts[static_cast<std::size_t>(outcome)]; }
    // What a header counts as failed: an interrupted device was not updated either.
    std::size_t NotUpdated() const { return Count(Outcome::Failed) + Count(Outcome::Interrupted); }
};

class RunnerListener {
public:
    virtual ~RunnerListener() = default;
    // A row for a port (or a device), first seen now.
    virtual void RowAdded(std::size_t /*row*/, const std::string& /*label*/) {}
    // A device outside the ports the station serves, once.
    virtual void Ignored(const SurveyedDevice& /*device*/) {}
    // On the runner's thread, before the device's session starts.
    virtual void Arrived(std::size_t /*row*/, std::size_t /*number*/, const SurveyedDevice& /*device*/) {}
    // A session's events, on its thread.
    virtual void Line(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Progress(std::size_t /*row*/, int /*percent*/, std::uint32_t /*sent*/, std::uint32_t /*total*/) {}
    virtual void Message(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Error(std::size_t /*row*/, const std::string& /*text*/) {}
    virtual void Found(std::size_t /*row*/, const DeviceFacts& /*facts*/) {}
    virtual void Back(std::size_t /*row*/, const DeviceFacts& /*facts*/) {}
    virtual void Lost(std::size_t /*row*/) {}
    // Where the session of the device on `row` is, as it moves on.
    virtual void Phase(std::size_t /*row*/, SessionPhase /*phase*/) {}
    // On the runner's thread, in the order they ended, once the ledger
    // holds the record.
    virtual void Ended(const DeviceEnd& /*end*/) {}
    // The device of an insertion that ended has gone (on the same thread).
    virtual void Left(std::size_t /*row*/) {}
    // The ledger has no room for the record of another device (a full disk,
    // its file no longer at its path): no new device is taken, the running
    // ones finish into the room kept for them. Once, on the runner's thread.
    virtual void LedgerRefusedNext(const std::string& /*path*/, const std::string& /*why*/) {}
};

// Which devices the runner takes.
struct TakeOptions {
    // true: every device that arrives, until stopped (a station). false: the
    // devices present at the first look that finds any, searching every
    // 100 ms for up to `waitSeconds`, and none after (`update --all`).
    bool arrivals = true;
    double waitSeconds = 0;
    // A row per device (a shelf) rather than per port (a station).
    bool rowPerDevice = false;
    // Each device's session stops once its device is identified (`status`).
    bool statusOnly = false;
    // Sessions run at once, the others wait their turn to begin; 0: all.
    std::size_t atOnce = 0;
};

// What a front end lends the runner.
struct RunnerHooks {
    // The front end's stop (Ctrl-C, a replay that differs); null: none.
    std::function<StopLevel()> stop;
    // Words for an interface that may be ours but cannot be read.
    std::function<std::string(const InterfaceSurvey&)> verdictText;
    // Around a restart: a node may refuse us for a moment then.
    std::function<void(bool)> holdOpenFailures;
    // As each download tick of the device on `row` begins (the benchmarks).
    std::function<void(std::size_t row)> onDownloadTick;
    // On the runner's thread after each look: a printer writes what came.
    std::function<void()> afterLook;
};

struct RunnerOptions {
    // The ports, the turns, the restart's time and the station's name (its
    // ledger is opened apart, with OpenRunLedger).
    StationSettings settings;
    TakeOptions take;
    RunnerHooks hooks;
};

// "PATH: its last line was cut short (a station was stopped while writing
// it) and has been removed", and what follows it where there is room:
// "; the N records before it are intact and the chain goes on from them".
std::string TornLineText(const std::string& path);
std::string TornLineRecordsText(std::size_t records);

// A ledger opened for a runner, which then alone appends to it.
struct RunLedger {
    std::unique_ptr<Ledger> ledger;  // null: no ledger
    std::string torn;                // a torn last line cut off (its bytes)
    std::size_t records = 0;         // the intact records kept
};
// Opens (or creates) the ledger at `path`, checked and locked against a
// second station; an empty path is no ledger. A station whose ledger cannot
// be kept (a failure, in words that name it) must start nothing.
Result<RunLedger> OpenRunLedger(const std::string& path);

class DeviceRunner {
public:
    // `platform` is what the runner searches; `base`, at or under it, is
    // where each device's session narrows the search to its device.
    // `listener` may be null (a window reads the board alone). `ledger`,
    // from OpenRunLedger, may be null: no records are kept.
    DeviceRunner(HidPlatform& platform, HidPlatform* base, Clock& clock, DiagnosticSink& diagnostics,
                 std::uint16_t supportedVendorId, RunnerListener* listener, RunnerOptions options,
                 std::unique_ptr<Ledger> ledger);
    ~DeviceRunner();
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    // Takes devices and ends them on the calling thread, until the devices
    // it took have ended and it takes no more (a stop, a ledger that cannot
    // be written, or the end of a shelf's one take).
    void Run();
    // The same on a thread of its own; Join waits for it.
    void Start();
    void Join();
    // Any thread. LetRunningFinish: no new device, the running ones finish;
    // Now: the downloads stop before their next block.
    void Stop(StopLevel level);
    // The runner has ended its last device.
    bool Ended() const { return ended_.load(); }

    // After Run, in the order the devices arrived: every device's monitor
    // is woken from its read and joined, a real device's as a simulated
    // one's. The runner's end does the same without it.
    void WindUp();

    // What the sessions weigh: the front end's stop, a Stop, and a ledger
    // that cannot be written (as LetRunningFinish).
    StopLevel Level() const;
    RunTally Tally() const;
    // Devices taken so far; a shelf that took none found none.
    std::size_t Taken() const { return taken_.load(); }
    // Counted while a download runs, and from its start to its session's end.
    const std::atomic<int>& Downloading() const { return downloading_; }
    const std::atomic<int>& Busy() const { return busy_; }
    // What the station windows draw.
    StationBoard& Board() { return *board_; }

private:
    struct Device;

    // `changes`: the platform's count read before it; `reason`: something
    // besides a change calls for a survey (the first look, a stop level).
    void Look(std::uint64_t changes, bool reason);
    std::vector<std::unique_ptr<Device>> InOrder();
    // True when any device was handed over.
    bool HandOverEnded();
    void Finish();
    void Record(DeviceEnd& end);
    std::size_t RowFor(const SurveyedDevice& device);
    void Begin(const SurveyedDevice& device);
    std::size_t Running() const;
    // A running insertion owns the row of this label.
    bool RowBusy(const std::string& label) const;
    bool TakeTurn();
    void GiveTurn();
    bool WaitToBegin(std::size_t ticket);
    void LetNextBegin();
    void WakeAll();
    bool LedgerReadyForNext();

    HidPlatform& platform_;
    HidPlatform* base_;
    Clock& clock_;
    DiagnosticSink& diagnostics_;
    const std::uint16_t supportedVendorId_;
    RunnerListener* listener_;
    const RunnerOptions options_;
    std::unique_ptr<StationBoard> board_;
    const std::unique_ptr<Ledger> ledger_;

    // The runner's thread only.
    std::vector<std::string> rows_;
    std::set<std::string> ignored_;
    std::size_t arrivals_ = 0;
    bool tookOnce_ = false;
    bool woundUp_ = false;
    std::chrono::steady_clock::time_point nextSurvey_{};
    bool surveyed_ = false;
    std::uint64_t surveyedAt_ = 0;  // the platform's Changes() before the last survey
    // The last survey met an interface that may be ours but could not be
    // opened or read: the next tick looks again, news or not.
    bool retry_ = false;
    // By the key of the device (its identity, or its path when it has none):
    // the one running or ended while the device stays.
    std::map<std::string, std::unique_ptr<Device>> present_;
    // Ended devices that went, kept until their monitors return.
    std::vector<std::unique_ptr<Device>> leaving_;

    std::atomic<int> level_{0};
    std::atomic<bool> ended_{false};
    std::atomic<std::size_t> taken_{0};
    std::atomic<int> downloading_{0};
    std::atomic<int> busy_{0};
    std::atomic<bool> ledgerBroken_{false};
    std::atomic<bool> ledgerFull_{false};  // no room for another device's record
    std::thread thread_;

    mutable std::mutex mutex_;
    std::size_t turnsTaken_ = 0;
    std::size_t begun_ = 0;       // sessions running, for atOnce
    std::size_t tickets_ = 0;     // the runner's thread only
    std::size_t nextTicket_ = 0;  // the next session to begin
    std::condition_variable beginning_;
    std::vector<Device*> ended_list_;   // in the order they ended, not yet handed over
    std::vector<DeviceSession*> live_;  // sessions running now, to wake
    RunTally tally_;
};

}  // namespace tolv
