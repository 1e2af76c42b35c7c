// Which physical device an interface belongs to, so that the device an update
// was sent to is the one we wait for, whichever node it comes back at, and a
// shelf of identical devices can be told apart.
#pragma once

#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace tolv {

// The serial number when the device has one, else its location; empty when
// neither is known. Node paths and hub numbers never are one: the kernel
// gives a restarted device whatever node is free, and hub numbers follow the
// order things were plugged in.
std::string IdentityOf(const HidInterfaceInfo& info);

// The identity with its kind, for comparing: a serial number and a location
// never compare equal, so a serial that reads like a location ("port:1",
// "1-2") is never taken for the device plugged in there. Empty when
// IdentityOf is; never shown (IdentityText gives the shown form back).
std::string IdentityKeyOf(const HidInterfaceInfo& info);
std::string IdentityText(const std::string& key);

// Two interfaces of one physical device: the same known location and the
// same serial (or none). Without a location two interfaces cannot be told to
// be one device.
bool SameDevice(const HidInterfaceInfo& a, const HidInterfaceInfo& b);

// The interfaces among `interfaces` that answer to `identity`, and whether
// they belong to more than one device (an ambiguity: which one is meant
// cannot be known, and is never guessed).
struct IdentityMatch {
    std::vector<HidInterfaceInfo> interfaces;
    bool ambiguous = false;
};
IdentityMatch MatchIdentity(const std::vector<HidInterfaceInfo>& interfaces, const std::string& identity);

// How many distinct devices `interfaces` come from.
std::size_t CountDevices(const std::vector<HidInterfaceInfo>& interfaces);

}  // namespace tolv
