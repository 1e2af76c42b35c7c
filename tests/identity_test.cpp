// Which device an interface belongs to: the identity an update follows, and
// the ambiguities it refuses to guess through.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/identity.h"
#include "device/windows/interface_identities.h"
#include "device/windows/usb_location.h"
#include "tolv_config.h"

namespace tolv {
namespace {

HidInterfaceInfo Interface(const char* path, const char* location, const char* serial) {
    HidInterfaceInfo info;
    info.path = path;
    info.location = location;
    info.serial = serial;
    return info;
}

TEST(Identity, SerialWhenThereIsOneElseLocation) {
    EXPECT_EQ(IdentityOf(Interface("/dev/hidraw3", "1-2", "TV-0042")), "TV-0042");
    EXPECT_EQ(IdentityOf(Interface("/dev/hidraw3", "1-2", "")), "1-2");
    EXPECT_EQ(IdentityOf(Interface("/dev/hidraw3", "", "")), "");
}

TEST(Identity, MatchesFindTheDeviceAndRefuseToChooseBetweenTwo) {
    const std::vector<HidInterfaceInfo> shelf = {
        Interface("/dev/hidraw0", "1-1", "A"),
        Interface("/dev/hidraw1", "1-2", ""),
        // Two collections of one device.
        Interface("/dev/hidraw2&col01", "1-3", ""),
        Interface("/dev/hidraw2&col02", "1-3", ""),
        // One serial on two ports: two devices that cannot be told apart.
        Interface("/dev/hidraw4", "1-4", "TWIN"),
        Interface("/dev/hidraw5", "1-5", "TWIN"),
        // Without a location, two interfaces cannot be known to be one device.
        Interface("COM-A", "", "0000"),
        Interface("COM-B", "", "0000"),
    };
    struct Case {
        const char* identity;
        std::vector<std::string> paths;
        bool ambiguous;
    } cases[] = {
        {"A", {"/dev/hidraw0"}, false},
        {"1-1", {}, false},  // the device with a serial is known by it alone
        {"1-2", {"/dev/hidraw1"}, false},
        {"1-3", {"/dev/hidraw2&col01", "/dev/hidraw2&col02"}, false},
        {"TWIN", {"/dev/hidraw4", "/dev/hidraw5"}, true},
        {"0000", {"COM-A", "COM-B"}, true},
        {"1-9", {}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        const IdentityMatch match = MatchIdentity(shelf, c.identity);
        std::vector<std::string> paths;
        for (const HidInterfaceInfo& info : match.interfaces) paths.push_back(info.path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(match.ambiguous, c.ambiguous);
    }
    EXPECT_EQ(CountDevices(shelf), 7u);
}

// What the configuration manager says above a HID collection on Windows;
// Wine says none of it, so the decision is checked here.
TEST(WindowsLocation, TheUsbDeviceAboveTheCollectionSaysWhereItIsPluggedIn) {
    using win::DevNodeFacts;
    const DevNodeFacts collection{"HID\\VID_F055&PID_1023\\7&1A2B3C4D&0&0000", {}};
    const DevNodeFacts composite{"USB\\VID_F055&PID_1023&MI_00\\6&11AA22BB&0&0000",
                                 {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USBMI(0)"}};
    const DevNodeFacts onPort{"USB\\VID_F055&PID_1023\\5&2A3B4C5D&0&3",
                              {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", "ACPI(_SB_)#ACPI(PCI0)"}};
    const DevNodeFacts noPathsOnPort{"USB\\VID_F055&PID_1023\\5&2A3B4C5D&0&3", {}};
    const DevNodeFacts noPathsWithSerial{"USB\\VID_F055&PID_1023\\TV-0042", {}};
    const DevNodeFacts hub{"USB\\ROOT_HUB30\\4&1234ABCD&0&0", {"PCIROOT(0)#PCI(1400)#USBROOT(0)"}};
    struct Case {
        const char* name;
        std::vector<DevNodeFacts> ancestors;
        std::string location;
    } cases[] = {
        {"the device's first location path", {collection, onPort, hub}, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
        {"past the interface of a composite device",
         {collection, composite, onPort},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
        {"an instance ID made up from the port",
         {collection, noPathsOnPort, hub},
         "USB\\VID_F055&PID_1023\\5&2A3B4C5D&0&3"},
        {"never an instance ID that is the serial", {collection, noPathsWithSerial, hub}, ""},
        {"no USB device above (Wine: no parent)", {collection}, ""},
        {"nothing known", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win::UsbDeviceLocation(c.ancestors), c.location);
    }
}

// What the Windows listing asks of the interfaces present, search after
// search: a serial number is a request to the device, so only an interface
// that may be ours is asked, and once while it stays; one that could not be
// opened is asked again, one that went away and came back is asked afresh.
TEST(WindowsIdentities, SerialsAreAskedOfCandidatesOnceWhileTheyStay) {
    struct Listed {
        std::string path;
        std::optional<std::uint16_t> vendorId, productId;  // what the path names
    };
    const std::uint16_t ourVendor = kSupportedVendorId;
    const std::uint16_t otherVendor = ourVendor == 0x845E ? 0x046D : 0x845E;
    const Listed mouse{"\\\\?\\hid#vid_845e&pid_0001#1&2d595ca7&0&0000#{4d1e55b2}", otherVendor, 0x0001};
    const Listed otherProduct{"\\\\?\\hid#vid_ours&pid_7777#8&1#{4d1e55b2}", ourVendor, 0x7777};
    const Listed ours{"\\\\?\\hid#vid_ours&pid_1023#7&1d5b9c2&0&0000#{4d1e55b2}", ourVendor, 0x1023};
    const Listed noSerial{"\\\\?\\hid#vid_ours&pid_1001#7&2#{4d1e55b2}", ourVendor, 0x1001};
    const Listed busy{"\\\\?\\hid#vid_ours&pid_1002#7&3#{4d1e55b2}", ourVendor, 0x1002};
    const Listed unnamed{"\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002046d_pid&b023#9&1#{4d1e55b2}",
                         std::nullopt, std::nullopt};

    // What each device answers, in turn, when asked (nothing: the open failed).
    std::map<std::string, std::vector<std::optional<std::string>>> answers = {
        {ours.path, {"TV-1", "TV-2"}},  // the second time: after it came back
        {noSerial.path, {""}},
        {busy.path, {std::nullopt, "B-1"}},
        {unnamed.path, {"BT-7"}},
        // Asking these would be the fault under test.
        {mouse.path, {"0000"}},
        {otherProduct.path, {"X"}},
    };
    std::vector<std::string> asked;
    int locationReads = 0;
    win::InterfaceIdentities identities(
        ourVendor,
        [&](unsigned long devInst) {
            ++locationReads;
            return "USB(" + std::to_string(devInst) + ")";
        },
        [&](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            auto& queue = answers[path];
            if (queue.empty()) return std::string("asked too often");
            const auto answer = queue.front();
            queue.erase(queue.begin());
            return answer;
        });

    struct Step {
        const char* name;
        std::vector<Listed> present;
        std::vector<std::string> asked;
        int locationReads;
        std::map<std::string, std::string> serials;  // by path, for every interface present
    };
    const std::vector<Step> steps = {
        {"first listing",
         {mouse, otherProduct, ours, noSerial, busy, unnamed},
         {ours.path, noSerial.path, busy.path, unnamed.path},
         6,
         {{mouse.path, ""},
          {otherProduct.path, ""},
          {ours.path, "TV-1"},
          {noSerial.path, ""},
          {busy.path, ""},
          {unnamed.path, "BT-7"}}},
        {"the same again: only the one that could not be opened",
         {mouse, otherProduct, ours, noSerial, busy, unnamed},
         {busy.path},
         0,
         {{mouse.path, ""},
          {otherProduct.path, ""},
          {ours.path, "TV-1"},
          {noSerial.path, ""},
          {busy.path, "B-1"},
          {unnamed.path, "BT-7"}}},
        {"and again: nothing",
         {mouse, otherProduct, ours, noSerial, busy, unnamed},
         {},
         0,
         {{mouse.path, ""},
          {otherProduct.path, ""},
          {ours.path, "TV-1"},
          {noSerial.path, ""},
          {busy.path, "B-1"},
          {unnamed.path, "BT-7"}}},
        {"ours unplugged", {mouse, noSerial}, {}, 0, {{mouse.path, ""}, {noSerial.path, ""}}},
        {"ours back: asked afresh",
         {mouse, ours, noSerial},
         {ours.path},
         1,
         {{mouse.path, ""}, {ours.path, "TV-2"}, {noSerial.path, ""}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        asked.clear();
        locationReads = 0;
        std::vector<HidInterfaceInfo> listing;
        std::vector<unsigned long> devInsts;
        for (const Listed& l : step.present) {
            HidInterfaceInfo info;
            info.path = l.path;
            info.vendorId = l.vendorId;
            info.productId = l.productId;
            listing.push_back(info);
            devInsts.push_back(static_cast<unsigned long>(devInsts.size() + 1));
        }
        identities.Identify(listing, devInsts);
        EXPECT_EQ(asked, step.asked);
        EXPECT_EQ(locationReads, step.locationReads);
        ASSERT_EQ(listing.size(), step.serials.size());
        for (const HidInterfaceInfo& info : listing) {
            EXPECT_EQ(info.serial, step.serials.at(info.path)) << info.path;
            EXPECT_FALSE(info.location.empty()) << info.path;
        }
    }
}

}  // namespace
}  // namespace tolv
