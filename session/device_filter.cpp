/*
 * Narrows the inner listing to the device that is wanted, or passes it through whole. Choose,
 * Follow, FollowLocation and ShowAll set the target and drop the findings of the last listing;
 * ListInterfaces applies the target and notes why a device was held back. An empty list can
 * therefore mean absent, ambiguous or at another place, and Ambiguity, Elsewhere and
 * AnsweringElsewhere tell these apart. One mutex guards both target and findings.
 */
#include "session/device_filter.h"

#include "device/chid.h"
#include "device/identity.h"

namespace tolv {

namespace {

// Without the empty checks, every device lacking a serial or a location would answer to an empty
// `wanted`.
bool Answers(const HidInterfaceInfo& info, const std::string& wanted) {
    return info.path == wanted || (!info.location.empty() && info.location == wanted) ||
           (!info.serial.empty() && info.serial == wanted);
}

std::string DescribeAmbiguity(const std::string& wanted, const std::vector<HidInterfaceInfo>& interfaces) {
    std::string text = "more than one device answers to '" + wanted + "' (";
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        if (i != 0) text += ", ";
        text += interfaces[i].path;
        if (!interfaces[i].location.empty()) text += " at " + interfaces[i].location;
    }
    return text + "): which one is meant cannot be told; choose one by its location or unplug the other";
}

}  // namespace

void DeviceFilter::Choose(const std::string& wanted) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Chosen;
    wanted_ = wanted;
    ambiguity_.clear();
    elsewhere_.clear();
    answeringElsewhere_.clear();
}

// An empty `location` turns the check of place off: every device with this identity then counts,
// and two of them are ambiguous.
void DeviceFilter::Follow(const std::string& identity, const std::string& location) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Following;
    wanted_ = identity;
    home_ = location;
    ambiguity_.clear();
    elsewhere_.clear();
    answeringElsewhere_.clear();
}

void DeviceFilter::FollowLocation(const std::string& location) {
    std::lock_guard lock(mutex_);
    mode_ = Mode::FollowingLocation;
    wanted_ = location;
    home_ = location;
    ambiguity_.clear();
    elsewhere_.clear();
    answeringElsewhere_.clear();
}

// ListInterfaces returns early in this mode without touching the findings, so clearing them here
// is what keeps them empty.
void DeviceFilter::ShowAll() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::All;
    ambiguity_.clear();
    elsewhere_.clear();
    answeringElsewhere_.clear();
}

std::vector<HidInterfaceInfo> DeviceFilter::ListInterfaces() {
    // Listed before the lock is taken, so that the other calls do not wait for it; a target set
    // meanwhile already applies to this listing.
    std::vector<HidInterfaceInfo> all = inner_.ListInterfaces();
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::All) return all;
    std::vector<HidInterfaceInfo> kept;
    for (HidInterfaceInfo& info : all) {
        const bool wanted = mode_ == Mode::Chosen              ? Answers(info, wanted_)
                            : mode_ == Mode::FollowingLocation ? !info.location.empty() && info.location == wanted_
                                                               : IdentityKeyOf(info) == wanted_;
        if (!wanted) continue;
        // A keyboard that happens to share a serial with our device is no
        // rival for it (Wine gives every device without one "0000", its own
        // virtual mouse and keyboard too).
        LearnIds(info);
        if (!ListingRulesOut(info, supportedVendorId_)) kept.push_back(std::move(info));
    }
    const std::string wanted = mode_ == Mode::Following ? IdentityText(wanted_) : wanted_;
    elsewhere_.clear();
    answeringElsewhere_.clear();
    if (mode_ == Mode::Following && !home_.empty()) {
        // The device followed is the one at the place it was found: one
        // answering to its identity at another known place is as likely
        // another device with the same serial number as the same one moved,
        // and is neither taken for it nor in its way.
        std::vector<HidInterfaceInfo> home;
        // Followed at place A, with twins at A and B: A is kept, B goes to `answeringElsewhere_`,
        // and `elsewhere_` stays empty. With B alone, nothing is kept and `elsewhere_` says why. A
        // device whose location is unknown counts as being at home.
        for (HidInterfaceInfo& info : kept) {
            if (info.location.empty() || info.location == home_) {
                home.push_back(std::move(info));
            } else {
                answeringElsewhere_.push_back(std::move(info));
            }
        }
        if (home.empty() && !answeringElsewhere_.empty()) {
            elsewhere_ = "a device answering to '" + wanted + "' is at " + answeringElsewhere_.front().location +
                         ", but the one followed was at " + home_ +
                         ": another device with the same serial number, or the same one moved to another port; it "
                         "is not taken for it";
        }
        kept = std::move(home);
    }
    // When several devices remain, none is offered rather than the first, since a guess could pick
    // the wrong one.
    if (CountDevices(kept) > 1) {
        ambiguity_ = DescribeAmbiguity(wanted, kept);
        kept.clear();
    } else {
        ambiguity_.clear();
    }
    return kept;
}

// Opens the device only when the listing left an id out and reported no error for it. If opening
// or asking fails, `info` stays as it was and is judged on that. Called with `mutex_` held.
void DeviceFilter::LearnIds(HidInterfaceInfo& info) {
    if ((info.vendorId && info.productId) || info.detailError) return;
    const HidHandle handle = probe_.Open(info.path);
    if (handle == kFailedOpen) return;
    HidAttributes attributes;
    if (probe_.GetAttributes(handle, attributes)) {
        info.vendorId = attributes.vendorId;
        info.productId = attributes.productId;
    }
    probe_.Close(handle);
}

// A copy, as the next listing or a new target may change the text as soon as the lock is released.
std::string DeviceFilter::Ambiguity() const {
    std::lock_guard lock(mutex_);
    return ambiguity_;
}

std::string DeviceFilter::Elsewhere() const {
    std::lock_guard lock(mutex_);
    return elsewhere_;
}

std::vector<HidInterfaceInfo> DeviceFilter::AnsweringElsewhere() const {
    std::lock_guard lock(mutex_);
    return answeringElsewhere_;
}

}  // namespace tolv
