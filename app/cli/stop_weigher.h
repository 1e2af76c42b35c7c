// The stop's weighing (session/stop_weigher.h) fed by the console's
// Ctrl-C presses, hang-ups and requests to end.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "app/cli/console.h"
#include "session/stop_weigher.h"

namespace tolv::cli {

class StopWeigher final : public tolv::StopWeigher {
public:
    // interrupts: null when none are caught.
    StopWeigher(const Interrupts* interrupts, Texts texts, const std::atomic<int>& downloading,
                std::function<void(const std::string&)> say)
        : tolv::StopWeigher(SignalsOf(interrupts), std::move(texts), downloading, std::move(say)) {}

private:
    static StopSignals SignalsOf(const Interrupts* interrupts) {
        if (interrupts == nullptr) return {};
        return {&interrupts->presses, &interrupts->hangUps, &interrupts->terminations};
    }
};

}  // namespace tolv::cli
