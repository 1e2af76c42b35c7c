// A WindowHost that keeps the window's state in memory and runs the window's
// timers and posted tasks itself, on a Clock: in real time for the console
// front end, in virtual time for tests (where a 10 ms tick or a 400 ms pause
// costs nothing and every run is the same).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/clock.h"
#include "ui/window_host.h"

namespace tolv {

class EventLoopHost : public WindowHost {
public:
    enum class Time { Real, Virtual };

    // Hears about every change, for a front end that draws as it goes.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void TextChanged(int /*controlId*/, const std::string& /*text*/) {}
        virtual void ProgressChanged(int /*position*/) {}
        virtual void MessageShown(const std::string& /*text*/) {}
        // Everything the window shows, after every change the logic published.
        virtual void StateChanged(const WindowState& /*state*/) {}
    };

    // In virtual time the clock must be a VirtualClock.
    EventLoopHost(Clock& clock, Time time);

    void SetTimerHandler(std::function<void(unsigned)> handler) { timerHandler_ = std::move(handler); }
    void SetObserver(Observer* observer) { observer_ = observer; }
    // Virtual time only: while this says a hand-over from another thread is
    // on its way, the loop waits for it (in real time, at most a few
    // seconds) instead of moving the clock on, so that what happens does not
    // depend on how the threads were scheduled.
    void SetHandOverPending(std::function<bool()> pending) { handOverPending_ = std::move(pending); }
    // What happens while a message box or a question is open (on a real
    // window the box's own loop keeps the timers and hand-overs going; a
    // test can run the loop from here), given the box's text; for a
    // question, the answer (true: Yes). Unset: a message is closed at once
    // and a question answered No.
    void SetModalBox(std::function<bool(const std::string&)> box) { modalBox_ = std::move(box); }

    // Runs posted tasks and due timers until done() is true (returns true) or
    // the clock reaches deadlineMs (returns false). In virtual time it also
    // returns false when nothing is left that could ever happen.
    bool RunUntil(const std::function<bool()>& done, std::uint64_t deadlineMs);
    // Runs for a span of the clock's time.
    void RunFor(std::uint64_t ms);

    // WindowHost
    void SetControlText(int controlId, const std::string& text) override;
    void EnableControl(int controlId, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void StartTimer(unsigned timerId, unsigned periodMs) override;
    void StopTimer(unsigned timerId) override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;
    void HoldSessionEnd(const std::string& reason) override { sessionEndHeldFor_ = reason; }
    void ReleaseSessionEnd() override { sessionEndHeldFor_.clear(); }
    void PostToUiThread(std::function<void()> task) override;
    void DefaultTimerHandling(unsigned timerId) override {
        // Every poll and download tick ends here: a command that waits a day
        // would otherwise keep a list of every tick of it.
        if (defaultHandled_.size() >= kDefaultHandledKept) defaultHandled_.erase(defaultHandled_.begin());
        defaultHandled_.push_back(timerId);
    }
    void ShowState(const WindowState& state) override {
        state_ = state;
        WindowHost::ShowState(state);
        if (observer_ != nullptr) observer_->StateChanged(state);
    }

    // The window as it stands: the state the logic published last, and the
    // controls drawn from it.
    const WindowState& State() const { return state_; }
    std::string Text(int controlId) const;
    bool Enabled(int controlId) const;
    int Progress() const { return progress_; }
    bool TimerRunning(unsigned timerId) const { return timers_.count(timerId) != 0; }
    const std::vector<std::string>& Messages() const { return messages_; }
    const std::vector<std::string>& Questions() const { return questions_; }
    // The reason the session's end is held back for; empty when it is not.
    const std::string& SessionEndHeldFor() const { return sessionEndHeldFor_; }
    // The last timer messages that reached the default handling, in order.
    static constexpr std::size_t kDefaultHandledKept = 64;
    const std::vector<unsigned>& DefaultHandled() const { return defaultHandled_; }
    // Set when the loop gave up waiting for a hand-over that never came.
    const std::string& Fault() const { return fault_; }

private:
    struct Timer {
        unsigned periodMs;
        std::uint64_t dueMs;
    };
    bool RunPostedTasks();
    bool WaitForHandOver();

    Clock& clock_;
    VirtualClock* const virtualClock_;      // set when the clock is one
    const SteadyClock* const steadyClock_;  // set when the clock is one
    const Time time_;
    std::function<void(unsigned)> timerHandler_;
    std::function<bool()> handOverPending_;
    std::function<bool(const std::string&)> modalBox_;
    Observer* observer_ = nullptr;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;

    std::map<unsigned, Timer> timers_;
    std::map<int, std::string> texts_;
    std::map<int, bool> enabled_;
    int progress_ = 0;
    WindowState state_;
    std::vector<std::string> messages_;
    std::vector<std::string> questions_;
    std::string sessionEndHeldFor_;
    std::vector<unsigned> defaultHandled_;
    std::string fault_;
};

}  // namespace tolv
