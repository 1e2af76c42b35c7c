// What became of one device on a shelf or at a station, as the front ends
// count, print and record it.
#pragma once

#include "session/device_session.h"

namespace tolv {

enum class Outcome { Updated, UpToDate, NotSupported, Failed, Ambiguous, Interrupted };

inline constexpr Outcome kOutcomes[] = {Outcome::Updated, Outcome::UpToDate,  Outcome::NotSupported,
                                        Outcome::Failed,  Outcome::Ambiguous, Outcome::Interrupted};

// The JSON (and ledger) name of an outcome.
const char* OutcomeCode(Outcome outcome);
// What a session's end is on a shelf or a station: a device found ready when
// only its status was asked counts as up to date, one not found as failed.
Outcome OutcomeOf(SessionOutcome outcome);

}  // namespace tolv
