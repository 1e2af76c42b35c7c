/*
 * Puts a search verdict into words for people and into codes for scripts, and words the message
 * for an interface that will not open. SurveyJson sends both forms of one verdict side by side, as
 * `reason` and `verdict`, so the two switches have to cover the same cases.
 */
#include "session/interface_words.h"

#include "session/access_hint.h"

namespace tolv {

std::string VerdictText(const InterfaceSurvey& row) {
    switch (row.verdict) {
        case InterfaceVerdict::Accepted: return "accepted";
        case InterfaceVerdict::UsableNotChosen: return "usable, not chosen (an earlier interface is accepted)";
        case InterfaceVerdict::OtherIds: return "other vendor/product";
        case InterfaceVerdict::OtherUsage: return "other usage";
        case InterfaceVerdict::CannotOpen:
            // A refusal gets the access hint's name and remedy, and the error's own text is
            // dropped; CannotOpenText does the reverse and prefers that text.
            if (row.error.kind == ErrorKind::AccessDenied) {
                return "cannot open: " + AccessDeniedName() + " (" + AccessDeniedRemedy() + ")";
            }
            return "cannot open: " + (row.error.text.empty() ? std::string("unknown error") : row.error.text);
        case InterfaceVerdict::NoDetails: return "cannot read its details: " + row.error.text;
        case InterfaceVerdict::NoAttributes: return "cannot read its attributes: " + row.error.text;
        case InterfaceVerdict::NoCaps: return "cannot read its capabilities: " + row.error.text;
    }
    // Reached only by a value without a case. With no default above, a compiler that warns about
    // switches can point out a new enumerator that has no words yet.
    return "unknown";
}

// Scripts compare these strings, so rewording one breaks them, while the sentences in VerdictText
// can change freely.
std::string VerdictCode(InterfaceVerdict verdict) {
    switch (verdict) {
        case InterfaceVerdict::Accepted: return "accepted";
        case InterfaceVerdict::UsableNotChosen: return "usable_not_chosen";
        case InterfaceVerdict::OtherIds: return "other_ids";
        case InterfaceVerdict::OtherUsage: return "other_usage";
        case InterfaceVerdict::CannotOpen: return "cannot_open";
        case InterfaceVerdict::NoDetails: return "no_details";
        case InterfaceVerdict::NoAttributes: return "no_attributes";
        case InterfaceVerdict::NoCaps: return "no_caps";
    }
    return "unknown";
}

// The result is a whole message with the program's name in front, or empty, so a caller tests for
// empty before printing.
std::string CannotOpenText(const std::string& path, const SystemError& error) {
    switch (error.kind) {
        case ErrorKind::NotFound: return {};
        case ErrorKind::AccessDenied:
            return "tolv-update: cannot open " + path + ": " +
                   (error.text.empty() ? std::string("Permission denied") : error.text) + " \u2014 " +
                   AccessDeniedRemedy() + " (see the README)";
        default:
            return "tolv-update: cannot open " + path + ": " +
                   (error.text.empty() ? std::string("unknown error") : error.text);
    }
}

}  // namespace tolv
