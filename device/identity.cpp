/*
 * Derives a device's identity from its serial or port, then groups and matches listed interfaces
 * by it.
 */
#include "device/identity.h"

namespace tolv {

std::string IdentityOf(const HidInterfaceInfo& info) { return info.serial.empty() ? info.location : info.serial; }

namespace {
constexpr char kSerialKey[] = "serial:";
constexpr char kLocationKey[] = "location:";
}  // namespace

std::string IdentityKeyOf(const HidInterfaceInfo& info) {
    if (!info.serial.empty()) return kSerialKey + info.serial;
    if (!info.location.empty()) return kLocationKey + info.location;
    return {};
}

std::string IdentityText(const std::string& key) {
    for (const std::string prefix : {kSerialKey, kLocationKey}) {
        // Only the leading prefix goes: "serial:location:7" yields "location:7".
        if (key.compare(0, prefix.size(), prefix) == 0) return key.substr(prefix.size());
    }
    return key;
}

bool SameDevice(const HidInterfaceInfo& a, const HidInterfaceInfo& b) {
    return !a.location.empty() && a.location == b.location && a.serial == b.serial;
}

std::size_t CountDevices(const std::vector<HidInterfaceInfo>& interfaces) {
    std::vector<const HidInterfaceInfo*> firsts;
    for (const HidInterfaceInfo& info : interfaces) {
        bool seen = false;
        // An interface without a location matches nothing, so each such one counts as a device of
        // its own.
        for (const HidInterfaceInfo* first : firsts) seen = seen || SameDevice(*first, info);
        if (!seen) firsts.push_back(&info);
    }
    return firsts.size();
}

IdentityMatch MatchIdentity(const std::vector<HidInterfaceInfo>& interfaces, const std::string& identity) {
    IdentityMatch match;
    // An empty identity would otherwise match the interfaces that have neither serial nor
    // location.
    if (identity.empty()) return match;
    for (const HidInterfaceInfo& info : interfaces) {
        if (IdentityOf(info) == identity) match.interfaces.push_back(info);
    }
    // Matching uses the bare text, so serial "1-2" at port "3-1" and a serial-less device at port
    // "1-2" both match "1-2": two devices, ambiguous.
    match.ambiguous = CountDevices(match.interfaces) > 1;
    return match;
}

}  // namespace tolv
