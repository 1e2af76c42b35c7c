// Which device a command talks to when several are connected: the one
// --device names (a node path, a location or a serial), and once it is
// found, the one with its identity, wherever it comes back after its
// restart. The core's search runs unchanged on top and sees only that device.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/platform_decorator.h"

namespace tolv {

class DeviceFilter final : public PlatformDecorator {
public:
    // probe: where an interface whose listing does not tell its vendor and
    // product (Windows) is opened to learn them, so that another maker's
    // device never counts as a rival; by default `inner`. Its opens are not
    // the search's, and a refusal there is nobody's news.
    DeviceFilter(HidPlatform& inner, std::uint16_t supportedVendorId, HidPlatform* probe = nullptr)
        : PlatformDecorator(inner), supportedVendorId_(supportedVendorId), probe_(probe != nullptr ? *probe : inner) {}

    // Only the interface at this node path, or those at this location or with
    // this serial number.
    void Choose(const std::string& wanted);
    // Only the interfaces of the device with this identity key
    // (IdentityKeyOf, device/identity.h), found at `location`. One that
    // answers to the identity at another known location is as likely another
    // device with the same serial number as the same one moved to another
    // port: not the device, and no rival for it either (Elsewhere says so).
    void Follow(const std::string& identity, const std::string& location);
    // Only the interfaces of the device plugged in at `location`, whatever
    // its serial: the device chosen by its port when another device shares
    // its serial number.
    void FollowLocation(const std::string& location);
    // Everything again.
    void ShowAll();

    std::vector<HidInterfaceInfo> ListInterfaces() override;

    // Set while the interfaces that answer to what is wanted belong to more
    // than one device: then none is shown, for guessing could send one
    // device's update to another or take one device's state for another's.
    std::string Ambiguity() const;
    // Set while the device followed is not at its place but one answering to
    // its identity is at another: why that one was not taken for it.
    std::string Elsewhere() const;
    // While a device is followed: the interfaces at other places that
    // answer to its identity, at the last look (another device with its
    // serial number, which a person may want to know of).
    std::vector<HidInterfaceInfo> AnsweringElsewhere() const;

private:
    enum class Mode { All, Chosen, Following, FollowingLocation };

    // The listing's vendor and product, or what the interface says when
    // opened; an interface that cannot be opened keeps what the listing said.
    void LearnIds(HidInterfaceInfo& info);

    mutable std::mutex mutex_;
    const std::uint16_t supportedVendorId_;
    HidPlatform& probe_;
    Mode mode_ = Mode::All;
    std::string wanted_;
    std::string home_;  // where the followed device was found
    std::string ambiguity_;
    std::string elsewhere_;
    std::vector<HidInterfaceInfo> answeringElsewhere_;
};

}  // namespace tolv
