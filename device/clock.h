// Time for the protocol's pauses and the simulated device. Production code
// sleeps for real; tests run the same code in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tolv {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void SleepMs(std::uint32_t ms) = 0;
    // Milliseconds since the clock was made.
    virtual std::uint64_t NowMs() const = 0;
};

class SteadyClock final : public Clock {
public:
    void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::uint64_t NowMs() const override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
    }
    // The moment NowMs() turns to ms: a loop that waits for a timer wakes
    // then, not up to a millisecond after it.
    std::chrono::steady_clock::time_point TimeOf(std::uint64_t ms) const {
        return start_ + std::chrono::milliseconds(ms);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Sleeping only moves the hands: a 400 ms pause costs nothing in a test.
class VirtualClock final : public Clock {
public:
    void SleepMs(std::uint32_t ms) override { now_ += ms; }
    std::uint64_t NowMs() const override { return now_.load(); }
    void AdvanceTo(std::uint64_t t) {
        if (t > now_.load()) now_ = t;
    }

private:
    std::atomic<std::uint64_t> now_{0};
};

}  // namespace tolv
