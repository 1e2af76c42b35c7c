// Where a HID interface is plugged in, decided from what the configuration
// manager says about the device nodes above it. Kept free of the system's
// headers so the decision can be checked anywhere: Wine answers none of these
// questions (its HID nodes have no parent), so the real walk cannot show it.
#pragma once

#include <string>
#include <vector>

namespace tolv::win {

// One device node above the interface.
struct DevNodeFacts {
    std::string instanceId;                  // e.g. USB\VID_F055&PID_1023\5&2A3B4C5D&0&3
    std::vector<std::string> locationPaths;  // e.g. PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)
};

// ancestors: the interface's own node first, then its parent, and so on.
// The USB device is the first USB node that is not one interface of a
// composite device (&MI_xx). Its first location path is where it is plugged
// in; without one, its instance ID serves when Windows made it up from the
// port (a device without a serial number: "5&2A3B4C5D&0&3"), but not when it
// ends in the device's serial number, which follows the device anywhere.
// Empty when there is no USB device above the interface.
std::string UsbDeviceLocation(const std::vector<DevNodeFacts>& ancestors);

}  // namespace tolv::win
