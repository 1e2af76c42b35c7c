#include <signal.h>
#include <unistd.h>

#include "app/cli/console.h"

namespace tolv::cli {

namespace {

// A signal handler may touch nothing but a lock-free atomic.
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void CountInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

class PosixConsole final : public Console {
public:
    bool StdoutIsTerminal() override { return isatty(STDOUT_FILENO) == 1; }

    const std::atomic<int>& CatchInterrupts() override {
        if (!installed_) {
            struct sigaction action {};
            action.sa_handler = CountInterrupt;
            sigemptyset(&action.sa_mask);
            // The monitor thread may be the one the signal lands on while it
            // sits in read(); restart the call rather than let it look like
            // a device that went away.
            action.sa_flags = SA_RESTART;
            sigaction(SIGINT, &action, nullptr);
            installed_ = true;
        }
        return g_interrupts;
    }

private:
    bool installed_ = false;
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<PosixConsole>(); }

}  // namespace tolv::cli
