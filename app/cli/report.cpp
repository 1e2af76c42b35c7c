/*
 * Turns device facts and survey rows into JSON objects and into phrases for a person. The JSON
 * builders send values that may be absent through OrNull, so a script finds the key with null
 * instead of an empty string or no key. A survey row carries its verdict twice: as a fixed code to
 * branch on and as words that may include the system's own text.
 */
#include "app/cli/report.h"

#include <cstdio>
#include <optional>

#include "app/cli/access_hint.h"
#include "ui/window_host.h"

namespace tolv::cli {

namespace {

// Tests whether a value is present, not what it is: a release of 0 stays 0, and only an empty
// optional becomes null.
template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// What the system could not tell, or the device does not have.
nlohmann::json OrNull(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }
}  // namespace

std::string WithSeparator(const std::string& diagnostic) {
    static const std::string kBarePrefix = "Read Error";
    // The text must be longer than the 10 characters of the prefix, as the character at index 10
    // is read next. "Read ErrorAccess denied" becomes "Read Error: Access denied", while a bare
    // "Read Error" and one already followed by a colon come back unchanged.
    if (diagnostic.size() > kBarePrefix.size() && diagnostic.compare(0, kBarePrefix.size(), kBarePrefix) == 0 &&
        diagnostic[kBarePrefix.size()] != ':') {
        return kBarePrefix + ": " + diagnostic.substr(kBarePrefix.size());
    }
    return diagnostic;
}

nlohmann::json FoundJson(const DeviceFacts& facts) {
    return {
        {"found", true},
        {"device_line", facts.deviceLine},
        {"state_line", facts.stateLine},
        {"version", VersionText(facts.release)},
        {"release", facts.release},
        {"kind", facts.kind},
        {"update_offered", facts.updateOffered},
        {"path", facts.path},
        {"location", OrNull(facts.location)},
        {"serial", OrNull(facts.serial)},
    };
}

// Has the same ten keys as FoundJson, so a script can read either without checking which it got. A
// key added to one belongs in the other too.
nlohmann::json NotFoundJson() {
    return {
        {"found", false},
        {"device_line", kTextDeviceNotFound},
        {"state_line", kTextWaiting},
        {"version", nullptr},
        {"release", nullptr},
        {"kind", nullptr},
        {"update_offered", false},
        {"path", nullptr},
        {"location", nullptr},
        {"serial", nullptr},
    };
}

std::string VerdictText(const InterfaceSurvey& row) {
    switch (row.verdict) {
        case InterfaceVerdict::Accepted: return "accepted";
        case InterfaceVerdict::UsableNotChosen: return "usable, not chosen (an earlier interface is accepted)";
        case InterfaceVerdict::OtherIds: return "other vendor/product";
        case InterfaceVerdict::OtherUsage: return "other usage";
        case InterfaceVerdict::CannotOpen:
            // A refused open gets our own name for it and the remedy, not the system's words,
            // since this is the failure a person can act on.
            if (row.error.kind == ErrorKind::AccessDenied) {
                return "cannot open: " + AccessDeniedName() + " (" + AccessDeniedRemedy() + ")";
            }
            return "cannot open: " + (row.error.text.empty() ? std::string("unknown error") : row.error.text);
        case InterfaceVerdict::NoDetails: return "cannot read its details: " + row.error.text;
        case InterfaceVerdict::NoAttributes: return "cannot read its attributes: " + row.error.text;
        case InterfaceVerdict::NoCaps: return "cannot read its capabilities: " + row.error.text;
    }
    // Reached only by a value outside the cases above. With no default label, a compiler can warn
    // when a new verdict is left out.
    return "unknown";
}

// Scripts compare these strings, so they must stay as they are even when the wording in
// VerdictText changes.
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

nlohmann::json SurveyJson(const InterfaceSurvey& row) {
    // Prefer what the open interface said; fall back on the listing.
    std::optional<std::uint16_t> vid = row.info.vendorId, pid = row.info.productId, rel = row.info.versionNumber,
                                 usage = row.info.usage;
    // The three numbers are replaced together, so the row never mixes IDs from the two sources. If
    // the listing says release 256 and the open interface 258, the row shows 258.
    if (row.attributes) {
        vid = row.attributes->vendorId;
        pid = row.attributes->productId;
        rel = row.attributes->versionNumber;
    }
    // Decided apart from the attributes: an interface that gave those but no capabilities keeps
    // the usage from the listing.
    if (row.caps) usage = row.caps->usage;
    return {
        {"path", row.info.path},
        {"location", OrNull(row.info.location)},
        {"serial", OrNull(row.info.serial)},
        {"vendor_id", OrNull(vid)},
        {"product_id", OrNull(pid)},
        {"release", OrNull(rel)},
        {"usage", OrNull(usage)},
        {"verdict", VerdictCode(row.verdict)},
        {"reason", VerdictText(row)},
    };
}

}  // namespace tolv::cli
