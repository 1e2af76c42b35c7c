#include "ui/event_loop_host.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tolv {

namespace {
// Long enough for any thread to get through a failed read and a post; a
// test that waits this long has found a hand-over that never comes.
constexpr auto kHandOverPatience = std::chrono::seconds(10);
}  // namespace

EventLoopHost::EventLoopHost(Clock& clock, Time time)
    : clock_(clock),
      virtualClock_(dynamic_cast<VirtualClock*>(&clock)),
      steadyClock_(dynamic_cast<const SteadyClock*>(&clock)),
      time_(time) {
    if (time_ == Time::Virtual && virtualClock_ == nullptr) fault_ = "virtual time needs a VirtualClock";
    // What the window template shows before any code runs.
    texts_[IDC_DEVICE_TEXT] = kTextDeviceNotFound;
    texts_[IDC_STATE_TEXT] = kTextWaiting;
    texts_[IDC_UPDATE_FW] = kTextUpdateFw;
    enabled_[IDC_DEVICE_TEXT] = true;
    enabled_[IDC_STATE_TEXT] = true;
    enabled_[IDC_PROGRESS] = true;
    enabled_[IDC_UPDATE_FW] = false;
}

void EventLoopHost::SetControlText(int controlId, const std::string& text) {
    const bool changed = texts_[controlId] != text;
    texts_[controlId] = text;
    if (changed && observer_ != nullptr) observer_->TextChanged(controlId, text);
}

void EventLoopHost::EnableControl(int controlId, bool enable) { enabled_[controlId] = enable; }

void EventLoopHost::SetProgressRange(int, int) {}

void EventLoopHost::SetProgressPos(int position) {
    const bool changed = progress_ != position;
    progress_ = position;
    if (changed && observer_ != nullptr) observer_->ProgressChanged(position);
}

void EventLoopHost::StartTimer(unsigned timerId, unsigned periodMs) {
    timers_[timerId] = Timer{periodMs, clock_.NowMs() + periodMs};
}

void EventLoopHost::StopTimer(unsigned timerId) { timers_.erase(timerId); }

void EventLoopHost::ShowMessage(const std::string& text) {
    messages_.push_back(text);
    if (observer_ != nullptr) observer_->MessageShown(text);
    if (modalBox_) modalBox_(text);
}

bool EventLoopHost::AskYesNo(const std::string& text) {
    questions_.push_back(text);
    return modalBox_ ? modalBox_(text) : false;
}

void EventLoopHost::PostToUiThread(std::function<void()> task) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(task));
    }
    queueChanged_.notify_all();
}

std::string EventLoopHost::Text(int controlId) const {
    const auto it = texts_.find(controlId);
    return it == texts_.end() ? std::string() : it->second;
}

bool EventLoopHost::Enabled(int controlId) const {
    const auto it = enabled_.find(controlId);
    return it != enabled_.end() && it->second;
}

bool EventLoopHost::RunPostedTasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queueMutex_);
        tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
    return !tasks.empty();
}

bool EventLoopHost::WaitForHandOver() {
    std::unique_lock lock(queueMutex_);
    const bool arrived = queueChanged_.wait_for(lock, kHandOverPatience, [&] { return !queue_.empty(); });
    if (!arrived) fault_ = "a connection monitor's hand-over never reached the UI thread";
    return arrived;
}

bool EventLoopHost::RunUntil(const std::function<bool()>& done, std::uint64_t deadlineMs) {
    while (true) {
        // done() first: a caller waiting for the download timer to stop sees
        // the window as the last tick left it, before any hand-over that the
        // tick's finish command set off.
        if (done()) return true;
        if (RunPostedTasks()) continue;
        if (!fault_.empty()) return false;

        // A hand-over already on its way belongs to the present moment: wait
        // for it before declaring time up or moving the clock.
        if (time_ == Time::Virtual && handOverPending_ && handOverPending_()) {
            if (!WaitForHandOver()) return false;
            continue;
        }
        const std::uint64_t now = clock_.NowMs();
        if (now >= deadlineMs) return false;

        // The timer due first; ties go to the lower ID, as they would in a
        // message queue that is read in order.
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (next == timers_.end() || it->second.dueMs < next->second.dueMs) next = it;
        }
        if (next != timers_.end() && next->second.dueMs <= now) {
            const unsigned id = next->first;
            // A tick that overran fires the next one at once, never a burst
            // of the ones it missed.
            next->second.dueMs = std::max(next->second.dueMs + next->second.periodMs, now);
            if (timerHandler_) timerHandler_(id);
            continue;
        }

        const std::uint64_t wake = std::min(
            deadlineMs, next != timers_.end() ? next->second.dueMs : std::numeric_limits<std::uint64_t>::max());
        if (time_ == Time::Virtual) {
            if (wake == std::numeric_limits<std::uint64_t>::max()) return false;  // nothing left to happen
            virtualClock_->AdvanceTo(wake);
            continue;
        }
        std::unique_lock lock(queueMutex_);
        const std::uint64_t waitMs = std::min<std::uint64_t>(wake - now, 60'000);
        // `now` is whole milliseconds, cut short: counting from it would wake
        // up to a millisecond late, and a 10 ms tick would wander by that
        // much. The steady clock names the very moment instead.
        const auto realWake = steadyClock_ != nullptr
                                  ? steadyClock_->TimeOf(now + waitMs)
                                  : std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        queueChanged_.wait_until(lock, realWake, [&] { return !queue_.empty(); });
    }
}

void EventLoopHost::RunFor(std::uint64_t ms) {
    RunUntil([] { return false; }, clock_.NowMs() + ms);
}

}  // namespace tolv
