// What Ctrl-C, a hang-up and a request to end mean where the command is.
// Before any download, or while none runs, the first of them stops
// everything at once. While downloads run it lets them finish and their
// restarts be followed, and starts no other; only a second Ctrl-C then stops
// them before their next blocks (a hang-up or a request to end never
// becomes a second: whoever sent them did not choose a partial image).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "session/device_session.h"

namespace tolv {

// What a person (or the system) asked of the process so far: counts that
// only grow, kept by the front end's console.
struct StopSignals {
    const std::atomic<int>* presses = nullptr;       // Ctrl-C
    const std::atomic<int>* hangUps = nullptr;       // the terminal went away
    const std::atomic<int>* terminations = nullptr;  // asked to end (SIGTERM)
};

class StopWeigher {
public:
    // What is said when a first request lets running downloads finish.
    struct Texts {
        std::string firstPress;
        std::string hangUp;
        std::string terminated;
    };

    // signals: all null when none are caught. downloading: how many
    // downloads run now. say: plain words for the person.
    StopWeigher(StopSignals signals, Texts texts, const std::atomic<int>& downloading,
                std::function<void(const std::string&)> say);

    // Weighs what came since the last look; true when the level changed (the
    // sessions waiting on something else should look again). Any thread.
    bool Poll();
    // Any thread; weighs first, so that a second Ctrl-C is seen before the
    // very next block.
    StopLevel Level() {
        Poll();
        return level_.load();
    }

private:
    const StopSignals signals_;
    const Texts texts_;
    const std::atomic<int>& downloading_;
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::atomic<StopLevel> level_{StopLevel::None};
    int pressesAt_ = 0, hangUpsAt_ = 0, terminationsAt_ = 0;  // when the command began
    int presses_ = 0, hangUps_ = 0, terminations_ = 0;        // seen since
    bool toldPress_ = false, toldHangUp_ = false, toldTermination_ = false;
};

}  // namespace tolv
