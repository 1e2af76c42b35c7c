#include "session/device_survey.h"

#include <algorithm>
#include <utility>

#include "device/identity.h"

namespace tolv {

namespace {

// An interface the search could not make out that may be one of ours: what
// its listing or attributes tell does not rule it out.
bool Unreadable(const InterfaceSurvey& row, std::uint16_t supportedVendorId) {
    switch (row.verdict) {
        case InterfaceVerdict::NoDetails:
        case InterfaceVerdict::NoAttributes: return !ListingRulesOut(row.info, supportedVendorId);
        case InterfaceVerdict::NoCaps: return IsCandidate(row);
        default: return false;
    }
}

}  // namespace

std::vector<SurveyedDevice> SurveyDevices(HidPlatform& platform, std::uint16_t supportedVendorId,
                                          const std::function<std::string(const InterfaceSurvey&)>& verdictText,
                                          const SurveyOptions& options) {
    std::vector<SurveyedDevice> devices;
    std::vector<HidInterfaceInfo> firsts;
    std::vector<std::string> where;  // each device's interfaces, where they are plugged in
    std::vector<InterfaceSurvey> unreadable;
    bool* const mayPass = options.mayPass;
    if (mayPass != nullptr) *mayPass = false;
    auto at = [](const HidInterfaceInfo& info) {
        return info.path + (info.location.empty() ? "" : " at " + info.location);
    };
    for (InterfaceSurvey& row : SurveyInterfaces(platform, supportedVendorId, options.keepUsable)) {
        if (mayPass != nullptr && row.verdict == InterfaceVerdict::CannotOpen) *mayPass = true;
        if (Unreadable(row, supportedVendorId)) {
            if (mayPass != nullptr) *mayPass = true;
            unreadable.push_back(row);
            continue;
        }
        if (row.verdict != InterfaceVerdict::Accepted && row.verdict != InterfaceVerdict::UsableNotChosen) continue;
        const std::string identity = IdentityOf(row.info);
        const std::string key = IdentityKeyOf(row.info);
        bool known = false;
        for (std::size_t i = 0; i < devices.size() && !key.empty(); ++i) {
            if (devices[i].key != key) continue;
            // Apart, a device at a known location of its own is its own
            // entry; where a location is missing, which interface belongs
            // to which device cannot be told, and they share one.
            if (options.apart && !firsts[i].location.empty() && !row.info.location.empty() &&
                !SameDevice(firsts[i], row.info)) {
                continue;
            }
            known = true;
            if (!SameDevice(firsts[i], row.info)) {
                devices[i].ambiguous = true;
                devices[i].path += ", " + row.info.path;
                where[i] += ", " + at(row.info);
            }
        }
        if (known) continue;
        SurveyedDevice device{identity, key, row.info.path, row.info.location, row.info.serial, {}, false, false, {}};
        if (row.kept) device.examined = std::make_shared<const InterfaceSurvey>(row);
        if (identity.empty()) {
            device.problem =
                "neither where it is plugged in nor a serial number can be known: it could not be "
                "told from another device after its restart";
        }
        devices.push_back(std::move(device));
        firsts.push_back(row.info);
        where.push_back(at(row.info));
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].ambiguous) continue;
        devices[i].problem = "more than one device answers to '" + devices[i].identity + "' (" + where[i] +
                             "): which is which cannot be told; update each by its location (--device)";
    }
    if (options.apart) {
        // Devices apart that share an identity: each is ambiguous while
        // another one taken into account is there, and its words name them
        // all where they are plugged in. One that is not taken into account
        // is left alone and stands in no one's way.
        auto served = [&](const SurveyedDevice& d) { return !options.served || options.served(d.location); };
        const std::vector<SurveyedDevice> before = devices;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            SurveyedDevice& device = devices[i];
            if (device.ambiguous || device.key.empty()) continue;
            std::string answering;
            bool rival = false;
            for (std::size_t j = 0; j < before.size(); ++j) {
                const SurveyedDevice& other = before[j];
                if (other.key != device.key || other.ambiguous || (j != i && !served(other))) continue;
                rival = rival || j != i;
                if (!answering.empty()) answering += ", ";
                answering += where[j];
            }
            if (!rival) continue;
            device.ambiguous = true;
            device.problem = "more than one device answers to '" + device.identity + "' (" + answering +
                             "): which is which cannot be told; update each by its location (--device)";
        }
    }
    // An interface that may be one of ours but could not be read is no
    // device to update, and no device to pass over in silence either: the
    // person expected it on the shelf. A collection of a device that is
    // there already is that device's business.
    for (const InterfaceSurvey& row : unreadable) {
        const std::string identity = IdentityOf(row.info);
        const std::string key = IdentityKeyOf(row.info);
        const bool known = !key.empty() && std::any_of(devices.begin(), devices.end(),
                                                       [&](const SurveyedDevice& d) { return d.key == key; });
        if (known) continue;
        SurveyedDevice device{identity, key, row.info.path, row.info.location, row.info.serial, verdictText(row), false,
                              true,     {}};
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace tolv
