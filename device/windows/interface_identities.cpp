#include "device/windows/interface_identities.h"

#include <utility>

#include "device/chid.h"

namespace tolv::win {

InterfaceIdentities::InterfaceIdentities(std::uint16_t supportedVendorId, ReadLocation location, ReadSerial serial)
    : supportedVendorId_(supportedVendorId), readLocation_(std::move(location)), readSerial_(std::move(serial)) {}

void InterfaceIdentities::Identify(std::vector<HidInterfaceInfo>& listed, const std::vector<unsigned long>& devInsts) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = ++listings_;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        HidInterfaceInfo& info = listed[i];
        // An interface the platform could not describe has no path to know
        // it by.
        if (info.detailError || info.path.empty()) continue;
        auto [it, added] = byPath_.try_emplace(info.path);
        Known& known = it->second;
        if (added) known.location = readLocation_(i < devInsts.size() ? devInsts[i] : 0);
        known.seen = now;
        // Another maker's keyboard or mouse is none of our business: its
        // path says whose it is, and nothing is sent to it.
        if (!known.serial && !ListingRulesOut(info, supportedVendorId_)) known.serial = readSerial_(info.path);
        info.location = known.location;
        info.serial = known.serial.value_or(std::string());
    }
    std::erase_if(byPath_, [now](const auto& entry) { return entry.second.seen != now; });
}

}  // namespace tolv::win
