// What `update --all` and `status --all` show while the devices work: on a
// terminal a line per device redrawn in place, on a pipe a line per event,
// with --json the events as JSON; and at the end what became of each.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/console.h"
#include "app/cli/platform_stack.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "app/cli/update_command.h"
#include "session/device_runner.h"
#include "session/device_session.h"
#include "session/outcome.h"
#include "session/run_outcome.h"

namespace tolv::cli {

using tolv::Outcome;
using tolv::OutcomeCode;
using tolv::OutcomeOf;

// The last line of `update --all --json`: the exit code, the number of
// devices and a count for every outcome, zeros included, whatever the end;
// with what a replay found different, when it did.
nlohmann::json SummaryJson(int exitCode, const std::vector<DeviceResult>& results, const std::string& difference);

// The table at the end: each device's label, versions before and after, and
// what became of it, its columns aligned by what a terminal shows.
void PrintTable(const std::vector<std::string>& labels, const std::vector<DeviceResult>& results, std::ostream& out);

// Every device thread hands its output here and goes on; only the command's
// own thread writes (Flush), so a slow reader of a pipe holds up no device.
class ShelfPrinter {
public:
    struct Options {
        OutputMode mode = OutputMode::Plain;
        // stdout moves its cursor: lines may be drawn in place.
        bool terminal = false;
        // The window's size now; asked at every redraw, since a person may
        // resize the window at any time. Null or {0, 0}: unknown.
        std::function<TerminalSize()> size;
        bool verbose = false;
    };

    ShelfPrinter(std::ostream& out, std::ostream& err, Options options);

    void SetDevices(std::vector<std::string> labels);
    // A row more (a station's port, first seen); its index.
    std::size_t AddDevice(std::string label);
    // A new device on the row: its bar and state start afresh, and its
    // events name `identity` as the device and the row's label as its
    // location.
    void Restart(std::size_t device, std::string identity);
    // A line drawn above the rows on a terminal (asked at every redraw,
    // under the printer's lock: it may take no lock a device thread holds).
    void SetHeader(std::function<std::string()> header);
    // The header has news (its clock moved): redrawn at the next flush.
    void Touch();
    // A line that stands for itself: on a pipe "label: text" on stdout, also
    // with --quiet; drawn rows show it as their state.
    void Note(std::size_t device, const std::string& text);

    // A change of one of the device's two lines.
    void Line(std::size_t device, const std::string& text);
    void Progress(std::size_t device, int percent, std::uint32_t sent, std::uint32_t total);
    // A failure, from the window's message box or from waiting for the device.
    void Error(std::size_t device, const std::string& text, bool fromWindow);
    void Event(std::size_t device, nlohmann::json event);
    void Finished(std::size_t device, const DeviceResult& result);
    // Plain words for a person, on stderr.
    void Say(const std::string& text);
    void Diagnostic(const std::string& text);
    void QuietDiagnostics();

    // Writes what is waiting; on a terminal also the devices' lines, at most
    // ten times a second unless `final`. The command's thread only.
    void Flush(bool final);

private:
    struct Row {
        int percent = 0;
        int tenths = 0;
        std::string state;
    };

    void QueueLocked(bool toErr, std::string text);
    void EventLocked(std::size_t device, nlohmann::json event);
    std::vector<std::string> DrawnLinesLocked(std::size_t columns) const;

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    const Options options_;
    bool drawing_;  // lines drawn in place now, rather than a line per event
    bool quiet_ = false;
    std::vector<std::string> labels_;
    std::vector<std::string> identities_;  // a station's device on each row; empty: the label
    std::function<std::string()> header_;
    std::size_t width_ = 0;  // of the widest label, in columns
    std::vector<Row> rows_;
    std::deque<std::pair<bool, std::string>> queue_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
    // The command's thread only: how many lines the last drawing left below
    // the cursor's row, and the window's size it was made for.
    std::size_t drawn_ = 0;
    TerminalSize drawnFor_;
};

// Hands the runner's session events to a printer, as `update --all` and the
// station print them alike; the front ends add what they say of arrivals and
// ends.
class PrintingListener : public RunnerListener {
public:
    explicit PrintingListener(ShelfPrinter& printer) : printer_(printer) {}

    // The device as it is found, loses its connection and comes back.
    void Found(std::size_t row, const DeviceFacts& facts) override;
    void Lost(std::size_t row) override;
    void Back(std::size_t row, const DeviceFacts& facts) override;
    // Its lines and its download.
    void Line(std::size_t row, const std::string& text) override;
    void Progress(std::size_t row, int percent, std::uint32_t sent, std::uint32_t total) override;
    // A failure, from the window's message box or from waiting for it.
    void Message(std::size_t row, const std::string& text) override;
    void Error(std::size_t row, const std::string& text) override;

    // From when `muted` says so, the sessions' failures are none of the
    // devices': a replay that met another call fails every call after it.
    void MuteFailuresWhen(std::function<bool()> muted) { muted_ = std::move(muted); }

protected:
    bool Muted() const { return muted_ && muted_(); }

    ShelfPrinter& printer_;
    std::function<bool()> muted_;
};

// What a command on many devices sets up around the runner: the platform
// as the command line assembles it, the printer, the diagnostics and the
// weighing of Ctrl-C.
struct RunnerConsole {
    RunnerConsole(const UpdateOptions& update, std::function<TerminalSize()> terminalSize, std::ostream& out,
                  std::ostream& err);

    // The platform of --simulate (or the system's), decorated as asked;
    // false, said on `err`, for a bad scenario.
    bool Assemble(const std::string* scenario, std::ostream& err);
    // Ctrl-C is weighed by `running` (downloads, or devices busy).
    void Weigh(StopWeigher::Texts texts, const std::atomic<int>& running);
    // A replay that differs from its recording stops at once.
    StopLevel Level();
    bool StopRequested() { return Level() != StopLevel::None; }
    // The runner's stop, survey words and look: each look writes what came.
    RunnerHooks Hooks();

    const UpdateOptions update;
    SteadyClock clock;
    PlatformStack stack;
    ShelfPrinter printer;
    std::unique_ptr<StopWeigher> weigher;
    std::unique_ptr<StreamSink> diagnostics;
};

}  // namespace tolv::cli
