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
// - closing a handle the recording never closed, once every recorded call has
//   been made: a run on real devices ends with its monitor abandoned.
#pragma once

#include <condition_variable>
#include <cstdint>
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
    // The first difference, in words; empty while there is none.
    std::string Difference() const;
    // After the run: the first difference, or else the first recorded call the
    // run never made; empty when the run made exactly the recorded calls.
    std::string Verdict() const;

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
};

}  // namespace tolv::recording
