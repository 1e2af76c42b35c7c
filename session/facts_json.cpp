/*
 * Turns device facts, interface rows and update results that are already filled in into JSON
 * objects. Two small helpers map the "unknown" values, an empty string and release 0, to null. The
 * ledger builds its records with the same two, so changing them changes the text its hashes cover.
 * The verdict codes and sentences come from interface_words.
 */
#include "session/facts_json.h"

#include "session/interface_words.h"
#include "ui/window_host.h"

namespace tolv {

nlohmann::json TextOrNull(const std::string& text) {
    // Both branches are wrapped because ?: finds no common type for nullptr and std::string.
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

nlohmann::json VersionJson(std::int32_t release) {
    return release == 0 ? nlohmann::json(nullptr) : nlohmann::json(VersionText(release));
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
        {"location", TextOrNull(facts.location)},
        {"serial", TextOrNull(facts.serial)},
    };
}

// Carries the same keys as FoundJson, so a reader can look up each one without testing `found`
// first; a key added to one belongs in the other.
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

nlohmann::json SurveyJson(const InterfaceSurvey& row) {
    // Prefer what the open interface said; fall back on the listing.
    std::optional<std::uint16_t> vid = row.info.vendorId, pid = row.info.productId, rel = row.info.versionNumber,
                                 usage = row.info.usage;
    // The three ids are replaced together, so a row never mixes ids from the listing with ids from
    // the open interface.
    if (row.attributes) {
        vid = row.attributes->vendorId;
        pid = row.attributes->productId;
        rel = row.attributes->versionNumber;
    }
    // Tested apart from the attributes: with attributes but no caps, the ids come from the open
    // interface and the usage still from the listing.
    if (row.caps) usage = row.caps->usage;
    return {
        {"path", row.info.path},
        {"location", TextOrNull(row.info.location)},
        {"serial", TextOrNull(row.info.serial)},
        {"vendor_id", OrNull(vid)},
        {"product_id", OrNull(pid)},
        {"release", OrNull(rel)},
        {"usage", OrNull(usage)},
        {"verdict", VerdictCode(row.verdict)},
        {"reason", VerdictText(row)},
    };
}

nlohmann::json ResultJson(const DeviceResult& result) {
    nlohmann::json event = {{"event", "result"},
                            {"result", OutcomeCode(result.outcome)},
                            {"version_before", VersionJson(result.before)},
                            {"version_after", VersionJson(result.after)}};
    // Without an error the key is absent rather than null, unlike in a ledger record.
    if (!result.error.empty()) event["error"] = result.error;
    return event;
}

}  // namespace tolv
