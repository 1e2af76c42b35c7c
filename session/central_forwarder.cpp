// The station's side of the central database: a thread that reads the
// ledger's records past the last one the database holds for the station and
// sends them in order. The runner only tells it that the ledger grew; every
// wait on the database is this thread's, so a database that is away or slow
// never holds up an append or a device.
#include "session/central_forwarder.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "session/central_ledger.h"

namespace tolv {

namespace {

using Clock = std::chrono::steady_clock;

// Records in one transaction: enough that a station catching up after an
// outage of a shift sends a few hundred at a time, few enough that one push
// stays short.
constexpr std::size_t kBatch = 500;
// The pause after a failure grows from the first to the last.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{3000};
// Without a word from the runner the ledger is looked at this often (a
// record appended by a station that was not told, a connection that went
// quiet).
constexpr std::chrono::milliseconds kSlowLook{2000};
// A record's offset is kept every this many records, so that sending can
// resume anywhere without keeping an offset per record of a ledger of years.
constexpr std::uint64_t kCheckpointEvery = 1024;

}  // namespace

struct CentralForwarder::Impl {
    Impl(std::string conninfo, std::string path, std::string name, ForwarderWaits limits)
        : conninfo(WithNetworkLimits(conninfo)), ledgerPath(std::move(path)), station(std::move(name)) {
        waits.answer = limits.answer;
        waits.idleInTransaction = limits.idleInTransaction;
        // Every wait on the database ends with the grace of a stop.
        waits.endBy = [this]() -> std::optional<Clock::time_point> {
            std::lock_guard lock(mutex);
            if (!stopping) return std::nullopt;
            return stopBy;
        };
    }

    const std::string conninfo;
    CentralWaits waits;
    const std::string ledgerPath;
    const std::string station;

    mutable std::mutex mutex;
    std::condition_variable wake;
    ForwarderState state;
    std::size_t told = 0;        // records the runner said the ledger holds
    std::size_t sentSeq = 0;     // the last seq the database holds, as last heard
    std::size_t inLedger = 0;    // the highest seq read from the ledger
    bool everConnected = false;  // before it, every record counts as unsent
    bool stopping = false;
    bool poked = false;
    Clock::time_point stopBy{};
    std::thread thread;

    // The thread's own.
    std::unique_ptr<CentralLedger> db;
    std::vector<std::uint64_t> checkpoints{0};  // [k]: where record k * kCheckpointEvery + 1 begins
    std::uint64_t cursorSeq = 1;                // the record that begins at cursorOffset
    std::uint64_t cursorOffset = 0;

    void Run();
    // Up to `most` whole records from `first` on; a line that is not the
    // record it should be is a failure that names it.
    Result<std::vector<std::string>> Read(std::uint64_t first, std::size_t most);
    void Update(const std::function<void(ForwarderState&)>& change);
    // Waits `pause`, or less when stopping; false: time to end.
    bool Pause(std::chrono::milliseconds pause, bool wakeOnAppend);
    bool ShouldEnd();
    void Lost(const std::string& why);
    // After a failure: false when it is time to end (the failure was the
    // end itself, or the pause after it ran into the end).
    bool Failed(const Failure& why, std::chrono::milliseconds& pause);
};

void CentralForwarder::Impl::Update(const std::function<void(ForwarderState&)>& change) {
    std::lock_guard lock(mutex);
    change(state);
    const std::size_t known = std::max(told, inLedger);
    state.unsent = known > sentSeq ? known - sentSeq : 0;
}

bool CentralForwarder::Impl::ShouldEnd() {
    std::lock_guard lock(mutex);
    if (!stopping) return false;
    if (state.halted || Clock::now() >= stopBy) return true;
    return std::max(told, inLedger) <= sentSeq && everConnected;
}

bool CentralForwarder::Impl::Pause(std::chrono::milliseconds pause, bool wakeOnAppend) {
    std::unique_lock lock(mutex);
    Clock::time_point until = Clock::now() + pause;
    if (stopping) until = std::min(until, stopBy);
    wake.wait_until(lock, until, [&] { return (stopping && Clock::now() >= stopBy) || (wakeOnAppend && poked); });
    poked = false;
    return !(stopping && Clock::now() >= stopBy);
}

bool CentralForwarder::Impl::Failed(const Failure& why, std::chrono::milliseconds& pause) {
    if (why.kind == FailureKind::Interrupted) {
        // A wait cut short by the end is not a problem of the database's.
        db.reset();
        Update([](ForwarderState& s) { s.connected = false; });
        return false;
    }
    Lost(why.text);
    const bool goOn = Pause(pause, false);
    pause = std::min(pause * 2, kLongestPause);
    return goOn;
}

void CentralForwarder::Impl::Lost(const std::string& why) {
    db.reset();
    Update([&](ForwarderState& s) {
        s.connected = false;
        s.problem = why;
    });
}

Result<std::vector<std::string>> CentralForwarder::Impl::Read(std::uint64_t first, std::size_t most) {
    std::vector<std::string> lines;
    std::uint64_t seq = cursorSeq;
    std::uint64_t offset = cursorOffset;
    if (first != cursorSeq) {
        // From the nearest known place before `first`: a checkpoint, or
        // where the last read ended when that is nearer.
        const std::uint64_t k = std::min<std::uint64_t>((first - 1) / kCheckpointEvery, checkpoints.size() - 1);
        if (cursorSeq > first || cursorSeq < k * kCheckpointEvery + 1) {
            seq = k * kCheckpointEvery + 1;
            offset = checkpoints[k];
        }
    }
    std::ifstream in(ledgerPath, std::ios::binary);
    if (!in) return Failure{FailureKind::Io, "cannot read the ledger " + ledgerPath};
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (lines.size() < most && std::getline(in, line)) {
        if (in.eof()) break;  // no newline yet: the record is still being written
        const std::string head = "{\"seq\":" + std::to_string(seq) + ",";
        if (line.compare(0, head.size(), head) != 0) {
            return Failure{FailureKind::Invalid, "line " + std::to_string(seq) + " of the ledger " + ledgerPath +
                                                     " is not record " + std::to_string(seq)};
        }
        if (seq >= first) lines.push_back(line);
        offset += line.size() + 1;
        ++seq;
        if ((seq - 1) % kCheckpointEvery == 0 && (seq - 1) / kCheckpointEvery == checkpoints.size()) {
            checkpoints.push_back(offset);
        }
    }
    cursorSeq = seq;
    cursorOffset = offset;
    {
        std::lock_guard lock(mutex);
        inLedger = std::max<std::size_t>(inLedger, seq - 1);
    }
    return lines;
}

void CentralForwarder::Impl::Run() {
    std::chrono::milliseconds pause = kFirstPause;
    const auto failed = [&](const Failure& why) { return Failed(why, pause); };
    // The records the ledger holds now count as unsent until the database
    // says which it has.
    if (Result<std::vector<std::string>> counted = Read(~std::uint64_t{0}, ~std::size_t{0}); !counted) {
        Update([&](ForwarderState& s) { s.problem = counted.Err().text; });
    } else {
        Update([](ForwarderState&) {});
    }
    bool confirm = false;  // the first push after a connection repeats the database's last record
    while (!ShouldEnd()) {
        if (!db) {
            Result<std::unique_ptr<CentralLedger>> connected = CentralLedger::Connect(conninfo, waits);
            if (!connected) {
                if (!failed(connected.Err())) break;
                continue;
            }
            db = std::move(connected.Value());
            // A database nobody has prepared yet: said in words that tell
            // what to do, rather than as a table that is not there.
            Result<int> schema = db->SchemaVersion();
            if (schema && schema.Value() == 0) {
                if (!failed(Failure{FailureKind::NotFound,
                                    "the central database has no tolv schema yet (run `tolv-update ledger "
                                    "init-central` once as a role that may create it)"})) {
                    break;
                }
                continue;
            }
            // Where to go on is the database's word, never a count of ours:
            // a station restarted after a kill, or a database restored from
            // a backup, resumes where the database really is.
            Result<std::uint64_t> last = db->LastSeq(station);
            if (!last) {
                if (!failed(last.Err())) break;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                sentSeq = static_cast<std::size_t>(last.Value());
                everConnected = true;
            }
            confirm = last.Value() > 0;
            Update([](ForwarderState& s) { s.connected = true; });
        }
        std::size_t from;
        {
            std::lock_guard lock(mutex);
            from = sentSeq + 1;
        }
        if (confirm) --from;
        Result<std::vector<std::string>> lines = Read(from, kBatch);
        if (!lines) {
            // A ledger whose line is not its record: its records cannot be
            // sent in order past it.
            Update([&](ForwarderState& s) {
                s.halted = true;
                s.problem = lines.Err().text;
            });
            break;
        }
        if (confirm && lines->empty()) {
            // The database holds a record this ledger does not have: another
            // ledger was sent under this station's name.
            Update([&](ForwarderState& s) {
                s.halted = true;
                s.problem = "the central database holds records of station " + station + " up to seq " +
                            std::to_string(from) + ", more than the ledger " + ledgerPath + " has";
            });
            break;
        }
        if (lines->empty()) {
            if (!Pause(kSlowLook, true)) break;
            continue;
        }
        Result<CentralPushed> pushed = db->Push(station, lines.Value());
        if (!pushed) {
            if (pushed.Err().kind == FailureKind::Invalid) {
                Update([&](ForwarderState& s) {
                    s.halted = true;
                    s.problem = pushed.Err().text;
                });
                break;
            }
            if (!failed(pushed.Err())) break;
            continue;
        }
        confirm = false;
        pause = kFirstPause;
        {
            std::lock_guard lock(mutex);
            sentSeq = std::max<std::size_t>(sentSeq, static_cast<std::size_t>(pushed->lastSeq));
        }
        Update([](ForwarderState& s) { s.problem.clear(); });
    }
    db.reset();
}

CentralForwarder::CentralForwarder(std::string conninfo, std::string ledgerPath, std::string station,
                                   ForwarderWaits waits)
    : impl_(std::make_unique<Impl>(std::move(conninfo), std::move(ledgerPath), std::move(station), waits)) {}

CentralForwarder::~CentralForwarder() { Stop(); }

void CentralForwarder::Start() {
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([this] { impl_->Run(); });
}

void CentralForwarder::Appended(std::size_t records) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->told = std::max(impl_->told, records);
        const std::size_t known = std::max(impl_->told, impl_->inLedger);
        impl_->state.unsent = known > impl_->sentSeq ? known - impl_->sentSeq : 0;
        impl_->poked = true;
    }
    impl_->wake.notify_one();
}

ForwarderState CentralForwarder::Now() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void CentralForwarder::Stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->stopping) {
            impl_->stopping = true;
            impl_->stopBy = Clock::now() + grace;
        } else {
            impl_->stopBy = std::min(impl_->stopBy, Clock::now() + grace);
        }
        impl_->poked = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tolv
