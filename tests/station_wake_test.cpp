// A station on a platform that knows when its devices change: it lists only
// when something changed (or a session ended), and a device that arrives is
// listed once and opened once for each handle of its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/common/platform_choice.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/platform_decorator.h"
#include "session/device_runner.h"
#include "tolv_config.h"

namespace tolv::test {
namespace {

// The simulated devices as a platform that knows its changes: the count
// moves when the listed paths differ from the last ones it saw, and a wait
// returns as soon as they do. Its own look at the devices is not the
// station's, so it is made underneath the counting.
class Announcing final : public PlatformDecorator {
public:
    using PlatformDecorator::PlatformDecorator;

    std::uint64_t Changes() override {
        std::lock_guard lock(mutex_);
        return CheckLocked();
    }
    std::uint64_t WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) override {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        ++waits_;
        for (;;) {
            if (CheckLocked() != seen || woken_) break;
            if (std::chrono::steady_clock::now() >= end) break;
            cv_.wait_for(lock, std::chrono::milliseconds(2));
        }
        woken_ = false;
        return count_;
    }
    void WakeChangeWait() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    std::size_t Waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::uint64_t CheckLocked() {
        std::vector<std::string> paths;
        for (const HidInterfaceInfo& info : inner_.ListInterfaces()) paths.push_back(info.path);
        if (paths != paths_) {
            paths_ = std::move(paths);
            ++count_;
        }
        return count_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> paths_;
    std::uint64_t count_ = 1;
    std::size_t waits_ = 0;
    bool woken_ = false;
};

// Counts the listings and the opens of each path that reach it.
class Counting final : public PlatformDecorator {
public:
    using PlatformDecorator::PlatformDecorator;
    std::vector<HidInterfaceInfo> ListInterfaces() override {
        {
            std::lock_guard lock(mutex_);
            ++lists_;
        }
        return inner_.ListInterfaces();
    }
    HidHandle Open(const std::string& path) override {
        {
            std::lock_guard lock(mutex_);
            ++opens_[path];
        }
        return inner_.Open(path);
    }
    struct Counts {
        std::size_t lists = 0;
        std::map<std::string, std::size_t> opens;
    };
    Counts Now() {
        std::lock_guard lock(mutex_);
        return {lists_, opens_};
    }

private:
    std::mutex mutex_;
    std::size_t lists_ = 0;
    std::map<std::string, std::size_t> opens_;
};

struct Heard final : RunnerListener {
    void Ended(const DeviceEnd& end) override {
        std::lock_guard lock(mutex);
        ends.push_back(end);
        if (onEnded) onEnded(end);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return ends.size();
    }
    std::mutex mutex;
    std::vector<DeviceEnd> ends;
    std::function<void(const DeviceEnd&)> onEnded;  // on the runner's thread
};

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(StationWake, AnArrivalIsListedOnceAndOpenedOncePerHandleAndAQuietStationListsNothing) {
    struct Case {
        const char* name;
        std::string scenario;
        Outcome outcome;
        // The first look's, the arrival's when it came later, and the
        // session's own look at whether a device it could not use is still there.
        std::size_t listsByTheEnd;
    };
    const std::vector<Case> cases = {
        {"there from the start, up to date", "rel=0x0144,port=1,serial=A", Outcome::UpToDate, 1},
        {"arrives later, up to date", "rel=0x0144,port=1,serial=A,at=300", Outcome::UpToDate, 2},
        {"arrives later, not supported", "pid=0x1001,class=none,rel=0x0999,port=1,serial=A,at=300",
         Outcome::NotSupported, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteadyClock clock;
        MemorySink diagnostics;
        app::PlatformChoice choice = app::MakePlatform(&c.scenario, clock);
        ASSERT_TRUE(choice.platform) << choice.error;
        Announcing announcing(*choice.platform);
        Counting counting(announcing);
        Heard heard;
        Counting::Counts atTheEnd;
        heard.onEnded = [&](const DeviceEnd&) { atTheEnd = counting.Now(); };
        DeviceRunner runner(counting, nullptr, clock, diagnostics, kSupportedVendorId, &heard, RunnerOptions{},
                            nullptr);
        runner.Start();
        ASSERT_TRUE(WaitFor([&] { return heard.Count() == 1; }));
        // Its end calls for one more look (the port is free, the device may
        // have gone); after that, ticks with nothing changed list nothing.
        const std::size_t waits = announcing.Waits();
        ASSERT_TRUE(WaitFor([&] { return announcing.Waits() >= waits + 5; }));
        const Counting::Counts quiet = counting.Now();
        runner.Stop(StopLevel::LetRunningFinish);
        runner.Join();

        ASSERT_EQ(heard.ends.size(), 1u);
        const DeviceEnd& end = heard.ends.front();
        EXPECT_EQ(end.outcome, c.outcome);
        ASSERT_FALSE(end.facts.path.empty());
        EXPECT_EQ(atTheEnd.lists, c.listsByTheEnd);
        // The control handle is the one the look opened; the read handle is
        // the only other open.
        EXPECT_EQ(atTheEnd.opens, (std::map<std::string, std::size_t>{{end.facts.path, 2}}));
        EXPECT_EQ(quiet.lists, c.listsByTheEnd + 1);
    }
}

}  // namespace
}  // namespace tolv::test
