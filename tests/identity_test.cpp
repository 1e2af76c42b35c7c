// Which device an interface belongs to: the identity an update follows, and
// the ambiguities it refuses to guess through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/identity.h"
#include "device/windows/usb_location.h"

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
        {"past the interface of a composite device", {collection, composite, onPort},
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"},
        {"an instance ID made up from the port", {collection, noPathsOnPort, hub},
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

}  // namespace
}  // namespace tolv
