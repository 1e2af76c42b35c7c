/*
 * Turns counts of Ctrl-C presses, hang-ups and requests to end into a stop level that only rises.
 * The constructor notes where the counts stand, and each Poll weighs what came since, under one
 * lock.
 */
#include "app/cli/stop_weigher.h"

namespace tolv::cli {

StopWeigher::StopWeigher(const Interrupts* interrupts, Texts texts, const std::atomic<int>& downloading,
                         std::function<void(const std::string&)> say)
    : interrupts_(interrupts), texts_(std::move(texts)), downloading_(downloading), say_(std::move(say)) {
    if (interrupts_ == nullptr) return;
    // Counts from before construction are subtracted later, so an earlier press stops nothing
    // here.
    pressesAt_ = interrupts_->presses.load();
    hangUpsAt_ = interrupts_->hangUps.load();
    terminationsAt_ = interrupts_->terminations.load();
}

bool StopWeigher::Poll() {
    if (interrupts_ == nullptr) return false;
    std::lock_guard lock(mutex_);
    const int presses = interrupts_->presses.load() - pressesAt_;
    const int hangUps = interrupts_->hangUps.load() - hangUpsAt_;
    const int terminations = interrupts_->terminations.load() - terminationsAt_;
    const bool newPress = presses > presses_, newHangUp = hangUps > hangUps_,
               newTermination = terminations > terminations_;
    presses_ = presses;
    hangUps_ = hangUps;
    terminations_ = terminations;
    if (!newPress && !newHangUp && !newTermination) return false;
    const StopLevel before = level_.load();
    if (before == StopLevel::Now) return false;
    StopLevel next = before;
    // Presses add up across polls: two between looks go straight to Now, without a text, while a
    // hang-up and one press do not.
    if (presses >= 2) {
        next = StopLevel::Now;
    } else if (before == StopLevel::None) {
        // Downloads are counted only at the first signal; later ones leave LetRunningFinish
        // standing until a second press.
        next = downloading_.load() > 0 ? StopLevel::LetRunningFinish : StopLevel::Now;
    }
    if (next == StopLevel::LetRunningFinish) {
        if (newPress && !toldPress_) say_(texts_.firstPress);
        if (newHangUp && !toldHangUp_) say_(texts_.hangUp);
        if (newTermination && !toldTermination_) say_(texts_.terminated);
        toldPress_ = toldPress_ || newPress;
        toldHangUp_ = toldHangUp_ || newHangUp;
        toldTermination_ = toldTermination_ || newTermination;
    }
    level_ = next;
    // True also when the level stayed the same, as after a repeated hang-up.
    return true;
}

}  // namespace tolv::cli
