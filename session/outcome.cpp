/*
 * Turns a session's end into the smaller set of outcomes that is counted, and an outcome into the
 * text that the ledger's `result` field lists.
 */
#include "session/outcome.h"

namespace tolv {

const char* OutcomeCode(Outcome outcome) {
    switch (outcome) {
        case Outcome::Updated: return "updated";
        case Outcome::UpToDate: return "up_to_date";
        case Outcome::NotSupported: return "not_supported";
        case Outcome::Failed: return "failed";
        case Outcome::Ambiguous: return "ambiguous";
        case Outcome::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new outcome lacks its case.
    return "failed";
}

Outcome OutcomeOf(SessionOutcome outcome) {
    switch (outcome) {
        case SessionOutcome::Updated: return Outcome::Updated;
        case SessionOutcome::Ready:
        case SessionOutcome::UpToDate: return Outcome::UpToDate;
        case SessionOutcome::NotSupported: return Outcome::NotSupported;
        case SessionOutcome::Ambiguous: return Outcome::Ambiguous;
        case SessionOutcome::Interrupted: return Outcome::Interrupted;
        case SessionOutcome::NotFound:
        case SessionOutcome::Failed: break;
    }
    return Outcome::Failed;
}

}  // namespace tolv
