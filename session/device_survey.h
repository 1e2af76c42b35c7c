// The devices a search would accept among those connected now, one entry per
// identity: what the shelf of `--all` updates at once and what the station
// watches arrive and go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/hid_platform.h"

namespace tolv {

struct SurveyedDevice {
    std::string identity;  // empty: none can be known
    std::string key;       // the identity with its kind (IdentityKeyOf): what is compared
    std::string path;      // of its first usable interface; of each device's when ambiguous and not apart
    std::string location;
    std::string serial;
    std::string problem;  // why it cannot be updated on its own
    bool ambiguous = false;
    bool unreadable = false;  // an interface that may be ours but could not be read
    // Its first usable interface as the look examined it, with the handle
    // the look kept open (SurveyDevices' keepUsable): the session that takes
    // the device starts from it. Null otherwise.
    std::shared_ptr<const InterfaceSurvey> examined;

    std::string Label() const { return identity.empty() ? path : identity; }
};

// How the devices that share one identity are told.
struct SurveyOptions {
    // false: they share one entry marked ambiguous (a shelf, which names a
    // device by its identity). true: each device at a location of its own
    // is an entry of its own, marked ambiguous while another one taken into
    // account shares its identity (a station, which serves ports: each port
    // has its own tile and its own record).
    bool apart = false;
    // With `apart`, whether the device at this location is taken into
    // account at all; one that is not (a port a station does not serve) is
    // still listed but makes no other device ambiguous. Null: every one.
    std::function<bool(const std::string& location)> served;
    // Each device keeps the handle its examination opened (`examined`); a
    // handle nobody takes is closed with the last copy of its entry.
    bool keepUsable = false;
    // When given, set when an interface that may be ours could not be
    // opened or read: it may be readable a moment later without anything
    // that tells of it.
    bool* mayPass = nullptr;
};

// The interfaces that could not be read follow the devices, each an entry
// with its problem in the words of `verdictText`.
std::vector<SurveyedDevice> SurveyDevices(HidPlatform& platform, std::uint16_t supportedVendorId,
                                          const std::function<std::string(const InterfaceSurvey&)>& verdictText,
                                          const SurveyOptions& options = {});

}  // namespace tolv
