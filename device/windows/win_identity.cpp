#include "device/windows/win_identity.h"

#include <windows.h>
#include <cfgmgr32.h>

extern "C" {
#include <hidsdi.h>
}

#include <cwchar>
#include <string_view>
#include <vector>

#include "device/device_text.h"
#include "device/windows/usb_location.h"
#include "device/windows/win_text.h"

namespace tolv::win {

namespace {

// A hub chain deeper than this is no USB tree.
constexpr int kMaxAncestors = 16;
// HidD_GetSerialNumberString takes at most 4093 bytes; a USB string
// descriptor holds 126 characters.
constexpr ULONG kSerialBytes = 256 * sizeof(WCHAR);

std::string InstanceId(DEVINST node) {
    WCHAR id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return Narrow(id);
}

std::vector<std::string> LocationPaths(DEVINST node) {
    ULONG type = 0;
    ULONG bytes = 0;
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, nullptr, &bytes, 0) != CR_BUFFER_SMALL ||
        bytes == 0) {
        return {};
    }
    std::vector<WCHAR> buffer(bytes / sizeof(WCHAR) + 2, L'\0');
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, buffer.data(), &bytes, 0) != CR_SUCCESS ||
        type != REG_MULTI_SZ) {
        return {};
    }
    // A list of strings, each ended by a NUL, the list by another.
    std::vector<std::string> paths;
    for (const WCHAR* p = buffer.data(); *p != L'\0'; p += wcslen(p) + 1) paths.push_back(Narrow(p));
    return paths;
}

}  // namespace

void* OpenInterfacePath(const std::string& path) {
    return CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

std::string ReadInterfaceLocation(unsigned long devInst) {
    // Reading the identity must not leave its failures behind as the
    // thread's last error for the search to report.
    const DWORD lastError = GetLastError();
    std::vector<DevNodeFacts> ancestors;
    DEVINST node = devInst;
    for (int i = 0; node != 0 && i < kMaxAncestors; ++i) {
        ancestors.push_back({InstanceId(node), LocationPaths(node)});
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        node = parent;
    }
    SetLastError(lastError);
    return UsbDeviceLocation(ancestors);
}

std::optional<std::string> ReadInterfaceSerial(const std::string& path) {
    const DWORD lastError = GetLastError();
    // The search's own open: a device that refuses it is no device the
    // search could take, and an open with other rights is one more way in
    // than the search needs.
    const HANDLE h = static_cast<HANDLE>(OpenInterfacePath(path));
    if (h == INVALID_HANDLE_VALUE) {
        SetLastError(lastError);
        return std::nullopt;
    }
    std::vector<WCHAR> serial(kSerialBytes / sizeof(WCHAR) + 1, L'\0');
    const bool ok = HidD_GetSerialNumberString(h, serial.data(), kSerialBytes) != FALSE;
    CloseHandle(h);
    SetLastError(lastError);
    if (!ok) return std::string();
    // The device's own UTF-16, escaped straight from its code units: a
    // conversion to UTF-8 first would make half a surrogate pair a
    // replacement character, and two serials one.
    static_assert(sizeof(WCHAR) == sizeof(char16_t));
    return EscapeDeviceText(std::u16string_view(reinterpret_cast<const char16_t*>(serial.data()),
                                                wcsnlen(serial.data(), serial.size() - 1)));
}

}  // namespace tolv::win
