// What became of the devices of a run, decided once for every front end
// that prints it: each device's result, the exit code a script relies on,
// and the words of a station's tally.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/device_runner.h"
#include "session/outcome.h"

namespace tolv {

struct DeviceResult {
    Outcome outcome = Outcome::Failed;
    std::int32_t before = 0;  // releases; 0: never seen
    std::int32_t after = 0;
    std::string error;
};

// What the table and the JSON say of a device the runner ended.
DeviceResult ResultOf(const DeviceEnd& end);
// A device whose run a replay's difference ended: its failure or stop is
// none of the device's, and the difference is what the run found.
DeviceResult AtADifference(DeviceResult result, const std::string& difference);

// The table's words for a result.
std::string OutcomeText(const DeviceResult& result);
// "1.37", or "-" for a release never seen.
std::string VersionOrDash(std::int32_t release);
// How many devices ended each way, by Outcome.
std::array<std::size_t, 6> CountOutcomes(const std::vector<DeviceResult>& results);

// The exit code of `update --all`: none found, any stopped, any failed,
// any updated, all up to date, in that order.
int ShelfExitCode(const std::vector<DeviceResult>& results);
// A device failed as it did not come back from its restart: the open
// failures held back while it restarted are worth saying.
bool AnyDidNotComeBack(const std::vector<DeviceResult>& results);
// The exit code of one device's session (`update`, `status`).
int SessionExitCode(SessionOutcome outcome);
// What `update` says of a device it was asked to stop, by where it stopped.
std::string StoppedText(StoppedAt at);
// What `status --all` says is wrong with a device; empty: it answered.
std::string StatusProblem(const DeviceEnd& end);

// A station's end: a record that could not be written fails it, a download
// stopped in its middle is an interruption.
int StationExitCode(const RunTally& tally);
// "station NAME stopped: 3 insertions: 2 updated, ..."
std::string StationSummaryText(const std::string& name, const RunTally& tally);
// The line drawn above a station's rows on a terminal.
std::string StationHeaderText(const std::string& name, const RunTally& tally,
                              std::chrono::steady_clock::duration running);
// What a station's row says of a device's end: "updated from 1.37 to 1.44
// (12:00:05 UTC)".
std::string StationEndText(const DeviceResult& result, std::chrono::system_clock::time_point ended);
// A ledger that could not take a record (`what`: which records follow on
// stderr).
std::string LedgerNotWrittenText(const std::string& path, const std::string& why, const std::string& what);

// For each row of `list`: the usable interfaces of the other devices that
// answer to the identity of this usable one (an update could not tell them
// apart by it), by their index among `rows`; empty: none.
std::vector<std::vector<std::size_t>> SharedIdentities(const std::vector<InterfaceSurvey>& rows);
// "sim:3 at port:3 has the serial number TWIN too" (", " between several,
// "have"): who shares the identity of `rows[at]`, by path and location.
std::string SharedIdentityText(const std::vector<InterfaceSurvey>& rows, std::size_t at,
                               const std::vector<std::size_t>& others);

}  // namespace tolv
