/*
 * Turns what became of devices into exit codes and into the sentences printed about them. A
 * DeviceEnd is cut down to a DeviceResult, a list of those is counted by outcome, and one exit
 * code is picked from the counts by a fixed precedence. The station texts read a RunTally instead
 * of a list. The last two functions work on survey rows: one finds which rows share an identity,
 * the other words it for one row.
 */
#include "session/run_outcome.h"

#include <algorithm>

#include "device/identity.h"
#include "session/exit_codes.h"
#include "session/station_board.h"

namespace tolv {

DeviceResult ResultOf(const DeviceEnd& end) {
    DeviceResult result;
    result.outcome = end.outcome;
    result.before = end.result.before;
    result.after = end.result.after;
    result.error = end.result.error;
    return result;
}

// Updated, UpToDate and NotSupported stand even when there is a difference. Any other outcome
// becomes Failed, with the difference in place of its own error: Interrupted with "x" and the
// difference "d" comes out as Failed with "d". The two releases are kept either way.
DeviceResult AtADifference(DeviceResult result, const std::string& difference) {
    if (difference.empty() || result.outcome == Outcome::Updated || result.outcome == Outcome::UpToDate ||
        result.outcome == Outcome::NotSupported) {
        return result;
    }
    result.outcome = Outcome::Failed;
    result.error = difference;
    return result;
}

std::string OutcomeText(const DeviceResult& result) {
    switch (result.outcome) {
        case Outcome::Updated: return "updated";
        case Outcome::UpToDate: return "already up to date";
        case Outcome::NotSupported: return "not supported, skipped";
        case Outcome::Ambiguous: return "ambiguous, not updated";
        case Outcome::Interrupted: return result.error.empty() ? "interrupted" : "interrupted: " + result.error;
        case Outcome::Failed: break;
    }
    return "failed: " + result.error;
}

std::string VersionOrDash(std::int32_t release) { return release == 0 ? std::string("-") : VersionText(release); }

// The number behind an outcome is its index, so the enumerators must stay within 0 to 5; a larger
// one would write past the array. Two Updated and one Failed give 2 and 1 in their places and 0 in
// the other four.
std::array<std::size_t, 6> CountOutcomes(const std::vector<DeviceResult>& results) {
    std::array<std::size_t, 6> counts{};
    for (const DeviceResult& result : results) ++counts[static_cast<std::size_t>(result.outcome)];
    return counts;
}

// The order of the tests is the rule: Updated, UpToDate and Failed together return kExitFailed,
// and without the failure kExitOk. The empty list is tested by itself because its counts are all 0
// and it would otherwise end as kExitFailed.
int ShelfExitCode(const std::vector<DeviceResult>& results) {
    const std::array<std::size_t, 6> counts = CountOutcomes(results);
    auto any = [&counts](Outcome outcome) { return counts[static_cast<std::size_t>(outcome)] > 0; };
    if (results.empty()) return kExitNotFound;
    if (any(Outcome::Interrupted)) return kExitInterrupted;
    if (any(Outcome::Failed) || any(Outcome::Ambiguous)) return kExitFailed;
    if (any(Outcome::Updated)) return kExitOk;
    // Nothing needed an update; a shelf of devices none of which is
    // supported is a failure, as it is for one.
    return any(Outcome::UpToDate) ? kExitUpToDate : kExitFailed;
}

// The case is recognised by the words of the error, so the text written where the failure is made
// is part of this check and must change together with it.
bool AnyDidNotComeBack(const std::vector<DeviceResult>& results) {
    return std::any_of(results.begin(), results.end(), [](const DeviceResult& r) {
        return r.outcome == Outcome::Failed && r.error.find("did not come back") != std::string::npos;
    });
}

int SessionExitCode(SessionOutcome outcome) {
    switch (outcome) {
        case SessionOutcome::NotFound: return kExitNotFound;
        case SessionOutcome::Ready:
        case SessionOutcome::Updated: return kExitOk;
        case SessionOutcome::UpToDate: return kExitUpToDate;
        case SessionOutcome::Interrupted: return kExitInterrupted;
        case SessionOutcome::NotSupported:
        case SessionOutcome::Failed:
        case SessionOutcome::Ambiguous: break;
    }
    return kExitFailed;
}

std::string StoppedText(StoppedAt at) {
    switch (at) {
        case StoppedAt::BeforeTheDownload: break;
        case StoppedAt::InTheDownload:
            return "tolv-update: stopped: the device holds a partial image; run the update again.";
        case StoppedAt::InTheRestart:
            return "tolv-update: interrupted; the firmware was sent and the device is restarting";
    }
    return "tolv-update: interrupted";
}

// The end's own problem wins over the session's outcome. Ambiguous passes the session's error on,
// while Failed gets fixed words and the session's error is not shown.
std::string StatusProblem(const DeviceEnd& end) {
    if (!end.problem.empty()) return end.problem;
    switch (end.result.outcome) {
        case SessionOutcome::Ambiguous: return end.result.error;
        case SessionOutcome::Failed: return "the device went away";
        default: return {};
    }
}

// The broken ledger is asked about first, so it decides even when partial images were left too.
// Devices that failed do not change the code, unlike in ShelfExitCode().
int StationExitCode(const RunTally& tally) {
    if (tally.ledgerBroken) return kExitFailed;
    return tally.partialImages ? kExitInterrupted : kExitOk;
}

std::string StationSummaryText(const std::string& name, const RunTally& tally) {
    return "station " + name + " stopped: " + std::to_string(tally.ended) +
           " insertions: " + std::to_string(tally.Count(Outcome::Updated)) + " updated, " +
           std::to_string(tally.Count(Outcome::UpToDate)) + " already up to date, " +
           std::to_string(tally.Count(Outcome::NotSupported)) + " not supported, " +
           std::to_string(tally.Count(Outcome::Failed)) + " failed, " +
           std::to_string(tally.Count(Outcome::Ambiguous)) + " ambiguous, " +
           std::to_string(tally.Count(Outcome::Interrupted)) + " interrupted";
}

std::string StationHeaderText(const std::string& name, const RunTally& tally,
                              std::chrono::steady_clock::duration running) {
    std::string text = "Station " + name + "  updated " + std::to_string(tally.Count(Outcome::Updated)) +
                       "  up to date " + std::to_string(tally.Count(Outcome::UpToDate)) + "  not supported " +
                       std::to_string(tally.Count(Outcome::NotSupported)) + "  failed " +
                       std::to_string(tally.NotUpdated()) + "  ambiguous " +
                       std::to_string(tally.Count(Outcome::Ambiguous));
    if (tally.ledgerBroken) text += "  LEDGER NOT WRITTEN";
    // Only the running time is filled in: the header is a carrier for RunningText(), so that this
    // line and the board write the time in one format.
    BoardHeader header;
    header.running = running;
    return text + "  " + RunningText(header);
}

// In an RFC 3339 time the date and its "T" take the first 11 characters, so the 8 from index 11
// are the time of day, such as 12:00:05.
std::string StationEndText(const DeviceResult& result, std::chrono::system_clock::time_point ended) {
    const std::string text = result.outcome == Outcome::Updated
                                 ? "updated from " + VersionText(result.before) + " to " + VersionText(result.after)
                                 : OutcomeText(result);
    // hh:mm:ss UTC, as the ledger keeps it.
    return text + " (" + Rfc3339Utc(ended).substr(11, 8) + " UTC)";
}

std::string LedgerNotWrittenText(const std::string& path, const std::string& why, const std::string& what) {
    return "error: the ledger " + path + " could not be written: " + why +
           ". The station takes no new device; the running downloads finish; " + what + " follows on stderr.";
}

std::vector<std::vector<std::size_t>> SharedIdentities(const std::vector<InterfaceSurvey>& rows) {
    auto usable = [](const InterfaceSurvey& row) {
        return row.verdict == InterfaceVerdict::Accepted || row.verdict == InterfaceVerdict::UsableNotChosen;
    };
    // Compared with their kinds: a serial number that reads like a location
    // is not shared with the device plugged in there.
    std::vector<std::vector<std::size_t>> shared(rows.size());
    // Each usable row is compared with all the others, so a pair shows up from both sides: if rows
    // 0 and 2 clash and row 1 does not, the lists are {2}, {} and {0}.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string key = IdentityKeyOf(rows[i].info);
        // Without the test for an empty key, all rows that have no identity would count as sharing
        // one.
        if (!usable(rows[i]) || key.empty()) continue;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (j == i || !usable(rows[j]) || IdentityKeyOf(rows[j].info) != key) continue;
            // One device can offer several interfaces under the same identity; those are no clash.
            if (SameDevice(rows[i].info, rows[j].info)) continue;
            shared[i].push_back(j);
        }
    }
    return shared;
}

// `others` must not be empty, or the sentence has no subject. One entry takes "has", two or more
// are joined by commas and take "have"; the identity itself is read from rows[at].
std::string SharedIdentityText(const std::vector<InterfaceSurvey>& rows, std::size_t at,
                               const std::vector<std::size_t>& others) {
    std::string text;
    for (const std::size_t j : others) {
        if (!text.empty()) text += ", ";
        const HidInterfaceInfo& info = rows[j].info;
        text += info.path + (info.location.empty() ? " (where it is plugged in is not known)" : " at " + info.location);
    }
    return text + (others.size() > 1 ? " have" : " has") + " the serial number " + IdentityOf(rows[at].info) + " too";
}

}  // namespace tolv
