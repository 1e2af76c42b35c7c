// The connection monitor: a thread per connection that blocks in reads on
// the read handle. Nothing it reads is used; the first failing read is how
// we learn that the device has gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/diagnostics.h"
#include "device/hid_platform.h"

namespace tolv {

// Starts a thread running body; false when the system gives no thread.
using ThreadStarter = std::function<bool(std::function<void()> body)>;

// Starts threads and keeps them, so that their owner joins them once it has
// woken its monitors.
class KeptThreads {
public:
    ~KeptThreads() { JoinAll(); }
    ThreadStarter Starter();
    void JoinAll();
    // Every thread started here has returned (joined or not).
    bool AllEnded() const { return running_->load() == 0; }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

inline constexpr std::int32_t kMinReadLength = 100;

class CReadThread : public std::enable_shared_from_this<CReadThread> {
public:
    // handOver runs on the monitor's thread once a read has failed; it must
    // pass "close both handles and go back to waiting" to the UI thread as
    // one step (the monitor itself closes nothing, so no feature exchange can
    // meet a handle closed under its feet).
    CReadThread(HidPlatform& platform, DiagnosticSink& diagnostics, HidHandle readHandle,
                std::int32_t inputReportLength, std::function<void()> handOver);

    // Creates the thread and lets it run. False when there is no thread.
    bool Start(const ThreadStarter& starter);
    // The thread's body.
    void Run();
    bool Running() const { return runFlag_.load(); }
    // Any thread: the monitor stops reading and its thread returns soon
    // (its read is woken through the platform), so it can be joined with
    // the device still there. The hand-over still runs; a window that is
    // going away has it do nothing. Stopping twice does no harm.
    void Stop();

private:
    HidPlatform& platform_;
    DiagnosticSink& diagnostics_;
    const HidHandle readHandle_;
    const std::int32_t readLength_;
    std::function<void()> handOver_;
    std::atomic<bool> runFlag_{true};
    std::atomic<bool> stopped_{false};
};

}  // namespace tolv
