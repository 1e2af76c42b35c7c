// Recording a program's calls on its HID platform to a file, or playing such
// a file back in place of the devices: the same for the command line (its
// --record and --replay options) and the windows (TOLV_RECORD, TOLV_REPLAY
// in the environment).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_platform.h"
#include "app/common/platform_choice.h"
#include "device/platform_decorator.h"

#include "device/result.h"

namespace tolv::recording {
class RecordingFile;
class ReplayPlatform;
}  // namespace tolv::recording

namespace tolv::app {

struct TapeRequest {
    std::string recordPath;    // empty: no recording
    bool recordPlain = false;  // keep node paths and serial numbers as they are
    std::string replayPath;    // empty: the devices themselves
    bool replayFast = false;   // answer at once instead of at the recorded pace
    bool Any() const { return !recordPath.empty() || !replayPath.empty(); }
};

// TOLV_RECORD=FILE, TOLV_RECORD_PLAIN=1, TOLV_REPLAY=FILE, TOLV_REPLAY_FAST=1.
TapeRequest TapeRequestFromEnvironment();

class Tape;

// What Tape::Wrap returns: the layers over the devices, holding the tape.
class TapedPlatform final : public PlatformDecorator {
public:
    TapedPlatform(HidPlatform& top, std::vector<std::unique_ptr<HidPlatform>> owned, std::shared_ptr<Tape> tape);
    ~TapedPlatform() override;
    const Tape& Of() const { return *tape_; }
    Tape& Of() { return *tape_; }
    // Keeps the devices too; they go last.
    void Own(std::unique_ptr<HidPlatform> devices);

private:
    std::vector<std::unique_ptr<HidPlatform>> owned_;
    std::shared_ptr<Tape> tape_;
};

class Tape : public std::enable_shared_from_this<Tape> {
public:
    // Reads the recording to replay and creates the file to record into. A
    // failure (naming the file, and the line for a bad recording) when
    // either cannot be done. `simulated`: the devices below are the
    // simulated ones (said in the recording's first line).
    static Result<std::shared_ptr<Tape>> Open(const TapeRequest& request, bool simulated);
    ~Tape();

    // The platform a program talks to, made from the one it would have used:
    // a replay stands in for `devices`; `between` (tests) goes on top of
    // that, and the recorder over both. What is returned keeps the tape.
    std::unique_ptr<HidPlatform> Wrap(HidPlatform& devices,
                                      const std::function<std::unique_ptr<HidPlatform>(HidPlatform&)>& between = {});
    // The same, owning the devices.
    std::unique_ptr<HidPlatform> Wrap(std::unique_ptr<HidPlatform> devices);

    bool Replaying() const { return replay_ != nullptr; }
    // A replay of simulated devices ends as they do (the monitors are woken
    // and joined); one of real devices leaves its monitors blocked.
    bool WindsUpAsSimulated() const;
    // The first difference of the replay so far; empty while none.
    std::string Difference() const;
    // What a person is told of the replay at the run's result, before the
    // program lets go of its devices: "the run differs from the recording
    // FILE at line N: expected ..., got ..." when it met a call that differs
    // or has not made every recorded call; empty when it is the recorded run
    // so far.
    std::string DiffersAtResult();
    // The console's requests to stop (a count that only grows): a replay's
    // paced wait ends when one comes, and a run stopped by the person need
    // not make the recording's rest of the calls.
    void WatchInterruptions(std::function<int()> count);
    // At the end of the run: the recording written out, the replay compared
    // to the run. Empty when both are fine, else what went wrong.
    std::string Finish();

private:
    Tape() = default;

    TapeRequest request_;
    SteadyClock clock_;
    std::shared_ptr<recording::RecordingFile> file_;
    std::shared_ptr<recording::ReplayPlatform> replay_;
    bool simulated_ = false;
};

// The windows' way: the tape TOLV_RECORD and TOLV_REPLAY ask for, put around
// choice.platform. Null when none is asked for; a failure when the files
// cannot be used.
Result<std::shared_ptr<Tape>> TapeFromEnvironment(PlatformChoice& choice);

}  // namespace tolv::app
