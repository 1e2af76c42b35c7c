/*
 * Turns growing signal counts into a stop level that only rises, from None through
 * LetRunningFinish to Now, or straight to Now. Poll does the weighing under a mutex.
 */
#include "session/stop_weigher.h"

namespace tolv {

namespace {

// A null counter reads as 0, so that signal never seems to arrive.
int Count(const std::atomic<int>* count) { return count == nullptr ? 0 : count->load(); }

}  // namespace

StopWeigher::StopWeigher(StopSignals signals, Texts texts, const std::atomic<int>& downloading,
                         std::function<void(const std::string&)> say)
    : signals_(signals), texts_(std::move(texts)), downloading_(downloading), say_(std::move(say)) {
    // Signals from before construction are subtracted later and do not count.
    pressesAt_ = Count(signals_.presses);
    hangUpsAt_ = Count(signals_.hangUps);
    terminationsAt_ = Count(signals_.terminations);
}

bool StopWeigher::Poll() {
    std::lock_guard lock(mutex_);
    const int presses = Count(signals_.presses) - pressesAt_;
    const int hangUps = Count(signals_.hangUps) - hangUpsAt_;
    const int terminations = Count(signals_.terminations) - terminationsAt_;
    const bool newPress = presses > presses_, newHangUp = hangUps > hangUps_,
               newTermination = terminations > terminations_;
    presses_ = presses;
    hangUps_ = hangUps;
    terminations_ = terminations;
    if (!newPress && !newHangUp && !newTermination) return false;
    const StopLevel before = level_.load();
    if (before == StopLevel::Now) return false;
    StopLevel next = before;
    // Two presses between polls go straight to Now, with no text said. One press and one hang-up
    // do not add up to two.
    if (presses >= 2) {
        next = StopLevel::Now;
    } else if (before == StopLevel::None) {
        next = downloading_.load() > 0 ? StopLevel::LetRunningFinish : StopLevel::Now;
    }
    if (next == StopLevel::LetRunningFinish) {
        // Each kind is told once, with mutex_ held: say_ must not call Poll or Level, which would
        // lock it again.
        if (newPress && !toldPress_) say_(texts_.firstPress);
        if (newHangUp && !toldHangUp_) say_(texts_.hangUp);
        if (newTermination && !toldTermination_) say_(texts_.terminated);
        toldPress_ = toldPress_ || newPress;
        toldHangUp_ = toldHangUp_ || newHangUp;
        toldTermination_ = toldTermination_ || newTermination;
    }
    level_ = next;
    return true;
}

}  // namespace tolv
