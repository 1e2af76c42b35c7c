/*
 * Puts layers around a HID platform so that its calls are written to a file, answered from one, or
 * both. Open prepares the files a TapeRequest names; Wrap then stacks the layers from the bottom
 * up in a vector and returns them as a TapedPlatform. That object shares ownership of the tape, so
 * the replay and the recording file outlive the layers using them. Finish belongs at the end of
 * the run, since it flushes the recording and judges the replay as a whole.
 */
#include "app/common/session_tape.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "device/platform_decorator.h"
#include "device/recording/recording_platform.h"
#include "device/recording/replay_platform.h"

namespace tolv::app {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Whatever is neither empty nor exactly "0" counts as yes, so "no" and "00" do too.
bool Yes(const std::string& value) { return !value.empty() && value != "0"; }

// Stands in for the devices without owning the replay (the tape does).
class ReplayView final : public PlatformDecorator {
public:
    explicit ReplayView(HidPlatform& replay) : PlatformDecorator(replay) {}
};

}  // namespace

TapedPlatform::TapedPlatform(HidPlatform& top, std::vector<std::unique_ptr<HidPlatform>> owned,
                             std::shared_ptr<Tape> tape)
    : PlatformDecorator(top), owned_(std::move(owned)), tape_(std::move(tape)) {}

// Goes in at the front because the destructor pops from the back, which makes the devices under
// the layers the last to go.
void TapedPlatform::Own(std::unique_ptr<HidPlatform> devices) { owned_.insert(owned_.begin(), std::move(devices)); }

TapedPlatform::~TapedPlatform() {
    // The upper layers go first: each uses the one below.
    while (!owned_.empty()) owned_.pop_back();
}

TapeRequest TapeRequestFromEnvironment() {
    TapeRequest request;
    request.recordPath = Environment("TOLV_RECORD");
    request.recordPlain = Yes(Environment("TOLV_RECORD_PLAIN"));
    request.replayPath = Environment("TOLV_REPLAY");
    request.replayFast = Yes(Environment("TOLV_REPLAY_FAST"));
    return request;
}

Result<std::shared_ptr<Tape>> Tape::Open(const TapeRequest& request, bool simulated) {
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<Tape> tape(new Tape());
    tape->request_ = request;
    tape->simulated_ = simulated;
    if (!request.replayPath.empty()) {
        std::ifstream in(request.replayPath, std::ios::binary);
        if (!in) return Failure{FailureKind::Io, "cannot read the recording " + request.replayPath};
        std::ostringstream text;
        text << in.rdbuf();
        recording::ParseResult parsed = recording::ParseRecording(text.str());
        if (!parsed.recording) return Failure{FailureKind::Invalid, request.replayPath + ": " + parsed.error};
        // The recording's own header overrides the caller's flag. This comes before the recorder's
        // header is filled in, so a replay that is recorded again carries the flag on.
        tape->simulated_ = parsed.recording->header.simulated;
        recording::ReplayOptions options;
        // The clock is a member declared before replay_, so the tape destroys it after letting go
        // of the replay.
        options.pace = request.replayFast ? nullptr : &tape->clock_;
        tape->replay_ = std::make_shared<recording::ReplayPlatform>(std::move(*parsed.recording), options);
    }
    if (!request.recordPath.empty()) {
        recording::Header header;
        header.system = TOLV_SYSTEM_NAME;
        header.simulated = tape->simulated_;
        header.masked = !request.recordPlain;
        tape->file_ = std::make_shared<recording::RecordingFile>(request.recordPath, header);
        if (!tape->file_->Ok()) return Failure{FailureKind::Io, tape->file_->Error()};
    }
    return tape;
}

Tape::~Tape() = default;

std::unique_ptr<HidPlatform> Tape::Wrap(HidPlatform& devices,
                                        const std::function<std::unique_ptr<HidPlatform>(HidPlatform&)>& between) {
    std::vector<std::unique_ptr<HidPlatform>> owned;
    // top is the uppermost layer so far. With everything asked for, owned ends as replay view,
    // between's layer, recorder, and a call enters at the recorder.
    HidPlatform* top = &devices;
    if (replay_) {
        owned.push_back(std::make_unique<ReplayView>(*replay_));
        top = owned.back().get();
    }
    if (between) {
        owned.push_back(between(*top));
        top = owned.back().get();
    }
    if (file_) {
        owned.push_back(std::make_unique<recording::RecordingPlatform>(*top, file_));
        top = owned.back().get();
    }
    // Moving the vector hands over its pointers but leaves the platforms where they are, so this
    // reference stays valid.
    HidPlatform& last = *top;
    return std::make_unique<TapedPlatform>(last, std::move(owned), shared_from_this());
}

std::unique_ptr<HidPlatform> Tape::Wrap(std::unique_ptr<HidPlatform> devices) {
    HidPlatform& below = *devices;
    auto taped = Wrap(below);
    // The cast holds because the other Wrap returns a TapedPlatform even when it added no layer.
    static_cast<TapedPlatform&>(*taped).Own(std::move(devices));
    return taped;
}

Result<std::shared_ptr<Tape>> TapeFromEnvironment(PlatformChoice& choice) {
    const TapeRequest request = TapeRequestFromEnvironment();
    // A null tape is a success here, so callers test for failure first and for null afterwards.
    if (!request.Any()) return std::shared_ptr<Tape>();
    Result<std::shared_ptr<Tape>> opened = Tape::Open(request, choice.simulated);
    if (!opened) return opened;
    std::shared_ptr<Tape> tape = std::move(opened).Value();
    choice.platform = tape->Wrap(std::move(choice.platform));
    if (tape->Replaying()) choice.simulated = tape->WindsUpAsSimulated();
    return tape;
}

bool Tape::WindsUpAsSimulated() const { return simulated_; }

std::string Tape::Difference() const { return replay_ ? replay_->Difference() : std::string(); }

std::string Tape::DiffersAtResult() {
    if (!replay_) return {};
    const std::string verdict = replay_->Verdict(recording::VerdictAt::Result);
    return verdict.empty() ? verdict : "the run differs from the recording " + request_.replayPath + " at " + verdict;
}

void Tape::WatchInterruptions(std::function<int()> count) {
    if (replay_) replay_->WatchInterruptions(std::move(count));
}

std::string Tape::Finish() {
    std::string problems;
    // A failed flush does not skip the replay's verdict; both texts are reported, joined by "; ".
    if (file_ && !file_->Flush()) problems = file_->Error();
    if (replay_) {
        const std::string verdict = replay_->Verdict();
        if (!verdict.empty()) {
            if (!problems.empty()) problems += "; ";
            problems += "the run differs from the recording " + request_.replayPath + " at " + verdict;
        }
    }
    return problems;
}

}  // namespace tolv::app
