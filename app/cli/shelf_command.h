// `tolv-update update --all` and `status --all`: every connected device at
// once, each known by its identity. Each device runs the main window's logic
// on a thread of its own, with its own 10 ms cadence, so one device's
// exchanges (a control transfer blocks its caller for a millisecond or more)
// never hold up another's.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "app/cli/platform_stack.h"
#include "app/cli/update_command.h"

namespace tolv::cli {

struct ShelfOptions {
    // Those of one device's update, for each of them: --wait for a first
    // device, --reboot-timeout for each; progressBar means a line per device
    // drawn in place (stdout moves its cursor) rather than a line per event;
    // no --device.
    UpdateOptions update;
    std::size_t jobs = 0;  // downloads at once (status: devices asked at once); 0: all (status: 16)
    // With progressBar: the window's size now, asked at every redraw; the
    // lines must fit in it, or the devices get a line per event as on a pipe.
    std::function<TerminalSize()> terminalSize;
    // Called on a device's own thread as each of its download ticks begins:
    // the benchmarks time the cadence with it.
    std::function<void(std::size_t device)> onDownloadTick;
};

int RunUpdateAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err);
int RunStatusAll(const std::string* scenario, const ShelfOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tolv::cli
