/*
 * Walks upward from the interface; the first USB node that is not a composite interface settles
 * the answer, even when that is empty.
 */
#include "device/windows/usb_location.h"

#include <cctype>

namespace tolv::win {

namespace {

std::string Upper(std::string text) {
    // toupper is undefined for negative char values, hence the unsigned char cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string UsbDeviceLocation(const std::vector<DevNodeFacts>& ancestors) {
    for (const DevNodeFacts& node : ancestors) {
        const std::string id = Upper(node.instanceId);
        if (id.rfind("USB\\", 0) != 0) continue;
        const std::size_t lastSlash = id.rfind('\\');
        // USB\VID_F055&PID_1023\5&2A3B4C5D&0&3 gives VID_F055&PID_1023 here; 4 skips the prefix.
        const std::string hardware = id.substr(4, lastSlash == std::string::npos ? std::string::npos : lastSlash - 4);
        if (hardware.find("&MI_") != std::string::npos) continue;
        for (const std::string& path : node.locationPaths) {
            if (!path.empty()) return path;
        }
        const std::string instance = lastSlash == std::string::npos ? std::string() : id.substr(lastSlash + 1);
        // An ampersand marks a port-derived instance; the ID is returned in its original case.
        return instance.find('&') != std::string::npos ? node.instanceId : std::string();
    }
    return {};
}

}  // namespace tolv::win
