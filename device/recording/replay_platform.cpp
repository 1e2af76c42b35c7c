#include "device/recording/replay_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace tolv::recording {

namespace {

bool IsNote(const Entry& e) { return e.call == Call::Removed || e.call == Call::Arrived; }

// Whether a recorded entry is the one to answer a call of this kind and
// handle. A read is matched among reads only: it was started long before it
// returned, and the close that ended it is recorded first.
bool Answers(const Entry& e, const Entry& got) {
    if (got.call == Call::Open) return e.call == Call::Open && e.path == got.path;
    if (got.call == Call::Read) return e.call == Call::Read && e.handle == got.handle;
    return e.call != Call::Read && e.call != Call::List && e.call != Call::Open && !IsNote(e) && e.handle == got.handle;
}

bool SameCall(const Entry& e, const Entry& got) {
    if (e.call != got.call) return false;
    switch (got.call) {
        case Call::Set: return e.data == got.data;
        case Call::Get:
        case Call::Read: return e.length == got.length;
        default: return true;
    }
}

}  // namespace

ReplayPlatform::Active::Active(ReplayPlatform& p) : platform(p) { ++platform.active_; }
ReplayPlatform::Active::~Active() {
    --platform.active_;
    platform.changed_.notify_all();
}

ReplayPlatform::ReplayPlatform(Recording recording, ReplayOptions options)
    : header_(std::move(recording.header)), entries_(std::move(recording.entries)), options_(options) {
    consumed_.assign(entries_.size(), 0);
    listingKeys_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].call != Call::List) continue;
        Entry bare = entries_[i];
        bare.t = 0;
        bare.line = 0;
        listingKeys_[i] = EntryLine(bare);
    }
    if (options_.pace != nullptr) start_ = options_.pace->NowMs();
    Advance();
}

ReplayPlatform::~ReplayPlatform() {
    Lock lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return active_ == 0; });
}

std::uint64_t ReplayPlatform::Elapsed() const {
    return options_.pace != nullptr ? options_.pace->NowMs() - start_ + skippedMs_ : 0;
}

void ReplayPlatform::Advance() {
    // Notes, and searches that found what the last one found, are passed
    // over: they are what the waiting looked like, not something asked.
    while (cursor_ < entries_.size()) {
        const Entry& e = entries_[cursor_];
        const bool repeat = e.call == Call::List && listed_ && listingKeys_[cursor_] == presentKey_;
        if (consumed_[cursor_] == 0 && !IsNote(e) && !repeat) break;
        consumed_[cursor_] = 1;
        ++cursor_;
    }
}

void ReplayPlatform::Differ(std::size_t index, const std::string& got, const std::string& why) {
    if (!difference_.empty()) return;
    if (index < entries_.size()) {
        difference_ = "line " + std::to_string(entries_[index].line) + ": expected " + Describe(entries_[index]) +
                      ", got " + got + why;
    } else {
        difference_ = "after the last recorded call: got " + got + why;
    }
    changed_.notify_all();
}

void ReplayPlatform::SetError(SystemError error) { lastErrors_[std::this_thread::get_id()] = std::move(error); }

SystemError ReplayPlatform::LastError() {
    Lock lock(mutex_);
    const auto it = lastErrors_.find(std::this_thread::get_id());
    return it != lastErrors_.end() ? it->second : SystemError{};
}

const Entry* ReplayPlatform::Take(Lock& lock, const Entry& got) {
    using SteadyTime = std::chrono::steady_clock;
    std::size_t seenCursor = static_cast<std::size_t>(-1);
    SteadyTime::time_point stuckAt{};
    for (;;) {
        if (Failing() || ReadOfAClosedHandle(got)) return nullptr;
        Advance();
        std::size_t k = cursor_;
        while (k < entries_.size() && (consumed_[k] != 0 || !Answers(entries_[k], got))) ++k;
        if (k == entries_.size()) {
            Differ(cursor_, Describe(got));
            return nullptr;
        }
        if (!SameCall(entries_[k], got)) {
            Differ(k, Describe(got));
            return nullptr;
        }
        if (k == cursor_) {
            const std::uint64_t due = entries_[k].t;
            // The device took this long to answer when it was recorded. A
            // wait cut short by a request to stop answers now; nothing else
            // can take this entry meanwhile (it is this handle's, and in turn).
            if (options_.pace != nullptr && Elapsed() < due &&
                (PaceUntil(lock, due, got.call == Call::Read ? got.handle : 0) || Failing() ||
                 ReadOfAClosedHandle(got))) {
                continue;
            }
            consumed_[k] = 1;
            Advance();
            changed_.notify_all();
            return &entries_[k];
        }
        // Calls recorded before this one are still to come (another thread's,
        // or a change of the devices a search has to see first).
        if (got.call == Call::Read) {
            changed_.wait(lock);
            continue;
        }
        if (cursor_ != seenCursor) {
            seenCursor = cursor_;
            std::uint64_t gap = 0;
            if (options_.pace != nullptr && entries_[cursor_].t > Elapsed()) gap = entries_[cursor_].t - Elapsed();
            stuckAt = SteadyTime::now() + std::chrono::milliseconds(options_.stuckMs + gap);
        }
        if (changed_.wait_until(lock, stuckAt) == std::cv_status::timeout && cursor_ == seenCursor && !Failing()) {
            Differ(cursor_, Describe(got) + " (recorded at line " + std::to_string(entries_[k].line) + ")",
                   "; the expected call did not come within " + std::to_string(options_.stuckMs) + " ms");
            return nullptr;
        }
    }
}

std::vector<HidInterfaceInfo> ReplayPlatform::ListInterfaces() {
    Lock lock(mutex_);
    Active active(*this);
    for (;;) {
        if (Failing()) return {};
        Advance();
        WaitForRecordedChange(lock);
        if (Failing()) return {};
        if (cursor_ < entries_.size() && entries_[cursor_].call == Call::List) {
            const std::size_t at = cursor_;
            const std::uint64_t due = entries_[at].t;
            if (listed_ && options_.pace != nullptr && Elapsed() < due) {
                // A change of the devices is seen once it is due; until then
                // the search finds what the last one found. But where the
                // recorded run searched only once after its last call, and
                // that search saw the change, this search is that one: the
                // recorded one returned later because listing the system's
                // devices takes its time (a search the program started 100 ms
                // after closing a device that had left may start before the
                // recorded one returned). Given the devices as they were, it
                // would find the device that left and open it, a call the
                // recording has not got.
                if (!FirstSearchAfterACall(at)) return present_;
                (void)PaceUntil(lock, due);
                if (Failing()) return {};
                // Another thread's search took it meanwhile: look again.
                if (cursor_ != at) continue;
            }
            present_ = entries_[at].interfaces;
            presentKey_ = listingKeys_[at];
            listed_ = true;
            consumed_[at] = 1;
            Advance();
            changed_.notify_all();
        } else if (!listed_) {
            Differ(cursor_, "list");
            return {};
        }
        return present_;
    }
}

bool ReplayPlatform::FirstSearchAfterACall(std::size_t index) const {
    for (std::size_t j = index; j > 0; --j) {
        const Entry& e = entries_[j - 1];
        if (IsNote(e)) continue;
        return e.call != Call::List;
    }
    return false;
}

bool ReplayPlatform::PaceUntil(Lock& lock, std::uint64_t due, std::int64_t readHandle) {
    // In short steps, so that a request to stop is seen while a device takes
    // its time; the requests are counts the console's signal handlers add to,
    // and nobody is woken when they grow.
    constexpr std::uint64_t kStepMs = 10;
    for (;;) {
        const std::uint64_t now = Elapsed();
        if (now >= due) return true;
        if (Failing()) return false;
        if (readHandle != 0) {
            // A monitor's read is the device leaving: it keeps its moment,
            // unless the program has stopped and closed its handle.
            if (open_.count(readHandle) == 0 && Interrupted()) return false;
        } else if (const int count = interruptions_ ? interruptions_() : 0; count != interruptionsAnswered_) {
            // The device answers now, and the recording's clock moves on by
            // the time it would have taken: what follows keeps its pace from
            // here (a download that a first Ctrl-C lets go on goes on as
            // recorded, not after the rest of the pause).
            interruptionsAnswered_ = count;
            interrupted_ = true;
            skippedMs_ += due - now;
            changed_.notify_all();
            return false;
        }
        lock.unlock();
        options_.pace->SleepMs(static_cast<std::uint32_t>(std::min(due - now, kStepMs)));
        lock.lock();
    }
}

void ReplayPlatform::WatchInterruptions(std::function<int()> count) {
    Lock lock(mutex_);
    interruptions_ = std::move(count);
    interruptionsAtStart_ = interruptions_ ? interruptions_() : 0;
    interruptionsAnswered_ = interruptionsAtStart_;
    interrupted_ = false;
}

bool ReplayPlatform::Interrupted() {
    if (!interrupted_ && interruptions_ && interruptions_() != interruptionsAtStart_) interrupted_ = true;
    return interrupted_;
}

void ReplayPlatform::WaitForRecordedChange(Lock& lock) {
    // A search that comes while calls of other threads, on handles they
    // opened, recorded before the next change of the devices are still to be
    // made waits for them: made now, it would find the devices as they were
    // before those calls (a device whose thread has sent its finish command
    // still listed, say), which no search of the recorded run saw. It does
    // not wait for an open (which may be its own thread's next call) nor for
    // a call on a handle of its own thread. A search with no change ahead
    // answers at once, however often it comes. If the calls do not come
    // within `stuckMs`, the search answers as the devices are now.
    const std::thread::id self = std::this_thread::get_id();
    const auto changeAhead = [this, self] {
        for (std::size_t k = cursor_; k < entries_.size(); ++k) {
            if (consumed_[k] != 0 || IsNote(entries_[k])) continue;
            const Entry& e = entries_[k];
            if (e.call == Call::List) return k != cursor_ && listed_ && listingKeys_[k] != presentKey_;
            const auto owner = owners_.find(e.handle);
            if (e.call == Call::Open || owner == owners_.end() || owner->second == self) return false;
        }
        return false;
    };
    if (!changeAhead()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stuckMs);
    while (!Failing() && changeAhead()) {
        if (changed_.wait_until(lock, until) == std::cv_status::timeout) return;
        Advance();
    }
}

HidHandle ReplayPlatform::Open(const std::string& path) {
    Lock lock(mutex_);
    Active active(*this);
    Entry got;
    got.call = Call::Open;
    got.path = path;
    const Entry* e = Take(lock, got);
    if (e == nullptr) {
        SetError({ErrorKind::NotFound, "the replay has stopped"});
        return kFailedOpen;
    }
    if (e->handle <= 0) {
        SetError(e->error);
        return kFailedOpen;
    }
    open_.insert(e->handle);
    owners_[e->handle] = std::this_thread::get_id();
    return static_cast<HidHandle>(e->handle);
}

bool ReplayPlatform::GetAttributes(HidHandle h, HidAttributes& a) {
    Lock lock(mutex_);
    Active active(*this);
    Entry got;
    got.call = Call::Attributes;
    got.handle = h;
    const Entry* e = Take(lock, got);
    if (e == nullptr || !e->ok) {
        SetError(e != nullptr ? e->error : SystemError{ErrorKind::DeviceGone, "the replay has stopped"});
        return false;
    }
    a = e->attributes;
    return true;
}

bool ReplayPlatform::GetCaps(HidHandle h, HidCaps& c) {
    Lock lock(mutex_);
    Active active(*this);
    Entry got;
    got.call = Call::Caps;
    got.handle = h;
    const Entry* e = Take(lock, got);
    if (e == nullptr || !e->ok) {
        SetError(e != nullptr ? e->error : SystemError{ErrorKind::DeviceGone, "the replay has stopped"});
        return false;
    }
    c = e->caps;
    return true;
}

bool ReplayPlatform::SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) {
    Lock lock(mutex_);
    Active active(*this);
    Entry got;
    got.call = Call::Set;
    got.handle = h;
    got.data.assign(d, d + n);
    const Entry* e = Take(lock, got);
    if (e == nullptr || !e->ok) {
        SetError(e != nullptr ? e->error : SystemError{ErrorKind::DeviceGone, "the replay has stopped"});
        return false;
    }
    return true;
}

bool ReplayPlatform::GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) {
    Lock lock(mutex_);
    Active active(*this);
    Entry got;
    got.call = Call::Get;
    got.handle = h;
    got.length = n;
    const Entry* e = Take(lock, got);
    if (e == nullptr || !e->ok) {
        SetError(e != nullptr ? e->error : SystemError{ErrorKind::DeviceGone, "the replay has stopped"});
        return false;
    }
    std::memcpy(d, e->data.data(), std::min(n, e->data.size()));
    return true;
}

bool ReplayPlatform::Read(HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) {
    Lock lock(mutex_);
    Active active(*this);
    got = 0;
    const auto recorded = [&] {
        for (std::size_t k = cursor_; k < entries_.size(); ++k) {
            if (consumed_[k] == 0 && entries_[k].call == Call::Read && entries_[k].handle == h) return true;
        }
        return false;
    };
    if (!recorded()) {
        // The recording ends with this read still blocked (the program woke
        // it at its end, which is not recorded): it blocks here too, until
        // it is woken or its handle is closed.
        changed_.wait(lock, [&] { return Failing() || open_.count(h) == 0 || woken_.count(h) != 0; });
        if (woken_.count(h) != 0 && open_.count(h) != 0) {
            SetError({ErrorKind::Other, "the read was woken"});
        } else {
            SetError({ErrorKind::DeviceGone, "closed"});
        }
        return false;
    }
    Entry call;
    call.call = Call::Read;
    call.handle = h;
    call.length = n;
    const Entry* e = Take(lock, call);
    if (e == nullptr || !e->ok) {
        SetError(e != nullptr ? e->error : SystemError{ErrorKind::DeviceGone, "the replay has stopped"});
        return false;
    }
    got = std::min(n, e->data.size());
    std::memcpy(b, e->data.data(), got);
    return true;
}

void ReplayPlatform::WakeRead(HidHandle h) {
    Lock lock(mutex_);
    if (open_.count(h) == 0) return;
    woken_.insert(h);
    changed_.notify_all();
}

void ReplayPlatform::Close(HidHandle h) {
    Lock lock(mutex_);
    Active active(*this);
    Advance();
    std::optional<std::size_t> recorded;
    bool callsLeft = false;
    for (std::size_t k = cursor_; k < entries_.size(); ++k) {
        if (consumed_[k] != 0) continue;
        if (entries_[k].call != Call::List) callsLeft = true;
        if (!recorded && entries_[k].call == Call::Close && entries_[k].handle == h) recorded = k;
    }
    if (Interrupted()) {
        // Winding down after a request to stop: the recorded run went on, so
        // its close of this handle may lie anywhere ahead (or nowhere).
        if (recorded) consumed_[*recorded] = 1;
        Advance();
    } else if (recorded || callsLeft) {
        Entry got;
        got.call = Call::Close;
        got.handle = h;
        (void)Take(lock, got);
    }
    open_.erase(h);
    changed_.notify_all();
}

std::string ReplayPlatform::Difference() const {
    Lock lock(mutex_);
    return difference_;
}

std::string ReplayPlatform::Verdict(VerdictAt at) {
    Lock lock(mutex_);
    if (!difference_.empty()) return difference_;
    // The recorded run was not stopped; this one was, by the person.
    if (Interrupted()) return {};
    for (std::size_t k = cursor_; k < entries_.size(); ++k) {
        const Entry& e = entries_[k];
        if (consumed_[k] != 0 || e.call == Call::List || IsNote(e)) continue;
        if (at == VerdictAt::Result && (e.call == Call::Close || e.call == Call::Read)) continue;
        return "line " + std::to_string(e.line) + ": expected " + Describe(e) + ", but the run ended before it";
    }
    return {};
}

}  // namespace tolv::recording
