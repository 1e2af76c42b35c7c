// A HID platform that answers from a recording (recording_format.h): the
// devices a program meets are the ones that were recorded, and every call it
// makes must be the recorded one.
//
// Strict: a call that differs from the recorded one (another report, another
// handle, a call the recording has not got there) stops the replay; the
// first difference is kept in words (the line, what was expected, what came)
// and every later call fails, as if the devices had gone.
//
// What may differ without being a difference:
// - the number of searches. A program searches every 100 ms while it waits,
//   so how often it looked is a matter of time, not of what it asked: a
//   search answers with the devices present at that point of the recording,
//   and moves on to the next change of them once it is due. A search that
//   comes while other threads' calls (on handles they opened) recorded
//   before that change are still to be made waits for them (up to
//   `stuckMs`).
// - the order between threads. Calls are matched by their handle (a search or
//   an open by its path) and then wait for their turn: until every call
//   recorded before them has been made. A connection monitor's read blocks
//   until the recorded moment it returned. A call that waits longer than
//   `stuckMs` for a turn that does not come is a difference too.
// - the moment a search starts. Calls are written when they return, and a
//   search of the system's devices takes a while (sysfs, SetupAPI), so the
//   program's next search starts before the recorded one returned. A search
//   that the recording shows as the first after some other call, and as a
//   change of the devices, is that very search: it waits for the recorded
//   moment and answers the change (answered with the devices as they were,
//   it would find a device the recorded run had already seen go).
// - the end, once the person stopped the run (Ctrl-C, a hang-up, a request
//   to end; see WatchInterruptions): the recorded run was not stopped, so
//   the recording's rest is not asked for, and the handles the program
//   closes as it winds down are taken out of their recorded turn.
//
// A paced wait (a device that took its time to answer) ends early when the
// person asks the program to stop, so the program weighs the request as it
// would between a live device's answers: the call answers as recorded, the
// rest of that wait is skipped, and the calls after it keep their pace from
// there.
// - closing a handle the recording never closed, once every recorded call has
//   been made: a run on real devices ends with its monitor abandoned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/hid_platform.h"
#include "device/recording/recording_format.h"

namespace tolv::recording {

struct ReplayOptions {
    // The recorded pace: a call is answered no earlier than it was in the
    // recording, on this clock. Null: at once.
    Clock* pace = nullptr;
    // How long a call may wait for its turn while nothing else moves.
    std::uint32_t stuckMs = 3000;
};

// The result the verdict is about: the run's result, before the program
// lets go of its devices (its closes and the last reads of its monitors are
// still to come), or the run's end.
enum class VerdictAt { Result, End };

class ReplayPlatform final : public HidPlatform {
public:
    ReplayPlatform(Recording recording, ReplayOptions options);
    // Wakes every waiting call (they fail) and waits until they have left.
    ~ReplayPlatform() override;

    std::vector<HidInterfaceInfo> ListInterfaces() override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle h, HidAttributes& a) override;
    bool GetCaps(HidHandle h, HidCaps& c) override;
    bool SetFeature(HidHandle h, const std::uint8_t* d, std::size_t n) override;
    bool GetFeature(HidHandle h, std::uint8_t* d, std::size_t n) override;
    bool Read(HidHandle h, std::uint8_t* b, std::size_t n, std::size_t& got) override;
    void WakeRead(HidHandle h) override;
    void Close(HidHandle h) override;
    SystemError LastError() override;

    const Header& RecordingHeader() const { return header_; }
    // A count that grows with every request of the person to stop (Ctrl-C,
    // a hang-up, SIGTERM), read while a call waits for its pace; what it says
    // when this is called is where the run starts. Any thread.
    void WatchInterruptions(std::function<int()> count);
    // The first difference, in words; empty while there is none.
    std::string Difference() const;
    // After the run: the first difference, or else the first recorded call the
    // run never made; empty when the run made exactly the recorded calls, or
    // was stopped by the person before the recording's end.
    std::string Verdict(VerdictAt at = VerdictAt::End);

private:
    using Lock = std::unique_lock<std::mutex>;
    // Takes the entry that answers `got`; null after a difference.
    const Entry* Take(Lock& lock, const Entry& got);
    void Advance();
    // A search waits for the calls recorded before the next change of the
    // devices (see ListInterfaces).
    void WaitForRecordedChange(Lock& lock);
    void Differ(std::size_t index, const std::string& got, const std::string& why = {});
    std::uint64_t Elapsed() const;
    void SetError(SystemError error);
    bool Failing() const { return !difference_.empty() || ending_; }
    // Waits until the recording's clock reaches `due`; false when the wait
    // was cut short: a request to stop came that no earlier wait answered
    // (not for a read), the replay ends, or `readHandle` was closed after a
    // request to stop.
    bool PaceUntil(Lock& lock, std::uint64_t due, std::int64_t readHandle = 0);
    // Whether the person asked to stop since the run began; latched.
    bool Interrupted();
    // Whether the recorded search at `index` is the first after some other
    // call (no search of the recorded run saw the devices in between).
    bool FirstSearchAfterACall(std::size_t index) const;
    // After a request to stop: a read whose handle the program has closed.
    bool ReadOfAClosedHandle(const Entry& got) {
        return got.call == Call::Read && open_.count(got.handle) == 0 && Interrupted();
    }

    struct Active {
        explicit Active(ReplayPlatform& p);
        ~Active();
        ReplayPlatform& platform;
    };

    Header header_;
    std::vector<Entry> entries_;
    std::vector<std::string> listingKeys_;  // per entry; empty for the others
    std::vector<char> consumed_;
    const ReplayOptions options_;
    std::uint64_t start_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t cursor_ = 0;  // the first entry not taken
    bool listed_ = false;
    std::vector<HidInterfaceInfo> present_;
    std::string presentKey_;
    std::set<std::int64_t> open_;
    std::set<std::int64_t> woken_;                    // handles whose reads were woken
    std::map<std::int64_t, std::thread::id> owners_;  // the thread that opened each handle
    std::string difference_;
    std::map<std::thread::id, SystemError> lastErrors_;
    bool ending_ = false;
    int active_ = 0;
    std::function<int()> interruptions_;
    int interruptionsAtStart_ = 0;
    int interruptionsAnswered_ = 0;  // the count the last cut-short wait answered
    std::uint64_t skippedMs_ = 0;    // of the recording's time, by waits cut short
    bool interrupted_ = false;
};

}  // namespace tolv::recording
