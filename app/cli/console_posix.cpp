#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "app/cli/console.h"
#include "app/cli/fd_output.h"

namespace tolv::cli {

namespace {

// A signal handler may touch nothing but a lock-free atomic.
Interrupts g_interrupts;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void CountInterrupt(int signal) {
    std::atomic<int>& count = signal == SIGHUP    ? g_interrupts.hangUps
                              : signal == SIGTERM ? g_interrupts.terminations
                                                  : g_interrupts.presses;
    count.fetch_add(1, std::memory_order_relaxed);
}

void Catch(int signal) {
    struct sigaction action {};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    // The monitor thread may be the one the signal lands on while it sits
    // in read(); restart the call rather than let it look like a device
    // that went away.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

class PosixConsole final : public Console {
public:
    bool StdoutIsTerminal() override { return isatty(STDOUT_FILENO) == 1; }

    TerminalSize StdoutSize() override {
        struct winsize size {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
        return {size.ws_row, size.ws_col};
    }

    const Interrupts& CatchInterrupts() override {
        if (!installed_) {
            Catch(SIGINT);
            Catch(SIGTERM);
            // Started under nohup, a hang-up is meant to pass unnoticed.
            struct sigaction hangUp {};
            if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) Catch(SIGHUP);
            installed_ = true;
        }
        return g_interrupts;
    }

private:
    bool installed_ = false;
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<PosixConsole>(); }

std::unique_ptr<Output> MakeSystemStdout() {
    // A reader that leaves (`| head`) makes the next write fail with EPIPE
    // instead of ending the process between two blocks of a download.
    signal(SIGPIPE, SIG_IGN);
    // A file past its size limit fails the write (the ledger says so and
    // stops taking devices) instead of ending the process mid-download.
    signal(SIGXFSZ, SIG_IGN);
    return std::make_unique<FdOutput>(STDOUT_FILENO);
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace tolv::cli
