// What the Windows listing learns of an interface beyond its path: where its
// device is plugged in and its serial number. Asking for a serial number is
// a request to the device itself (a USB transfer), so it is asked only of
// interfaces that may be ours, and once while the interface stays present.
// Kept free of the system's headers so the rule can be checked anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_platform.h"

namespace tolv::win {

class InterfaceIdentities {
public:
    // The location of the interface's device node (a DEVINST); asks the
    // configuration manager only, never the device.
    using ReadLocation = std::function<std::string(unsigned long devInst)>;
    // The serial number the device gives through the interface; empty when
    // it has none, nothing when the interface could not be opened to ask
    // (it may be there by the next search).
    using ReadSerial = std::function<std::optional<std::string>(const std::string& path)>;

    InterfaceIdentities(std::uint16_t supportedVendorId, ReadLocation location, ReadSerial serial);

    // Gives every interface of one listing its location and serial number;
    // devInsts[i] is listed[i]'s device node. An interface whose path names
    // another vendor or product is never asked for a serial (it keeps none);
    // one known from an earlier listing is not asked again. Interfaces not
    // in this listing are forgotten: one that comes back is asked afresh.
    void Identify(std::vector<HidInterfaceInfo>& listed, const std::vector<unsigned long>& devInsts);

private:
    struct Known {
        std::string location;
        std::optional<std::string> serial;  // none: not asked, or could not be
        std::uint64_t seen = 0;
    };

    std::uint16_t supportedVendorId_;
    ReadLocation readLocation_;
    ReadSerial readSerial_;
    std::mutex mutex_;  // listings may run on several threads (a shelf)
    std::map<std::string, Known> byPath_;
    std::uint64_t listings_ = 0;
};

}  // namespace tolv::win
