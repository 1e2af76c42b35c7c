// The Windows HID backend: SetupAPI lists the present HID interfaces, hid.dll
// reads their identity and capabilities and carries the feature reports,
// and the device handles come from CreateFileW.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/hid_platform.h"
#include "device/windows/interface_identities.h"
#include "device/windows/interface_watch.h"
#include "tolv_config.h"

namespace tolv::win {

struct PathIds {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// The vendor and product an interface path names ("vid_046d&pid_c52b", in
// either case), as the path of a USB HID collection does; none when the path
// does not say (another bus, a virtual device).
std::optional<PathIds> IdsInInterfacePath(const std::string& path);

class WinHidPlatform final : public HidPlatform {
public:
    // Interfaces whose path names another vendor than supportedVendorId, or
    // a product not of the family, are listed but never opened, not even to
    // learn their serial number.
    explicit WinHidPlatform(std::uint16_t supportedVendorId = kSupportedVendorId, WatchOptions watch = {});

    std::vector<HidInterfaceInfo> ListInterfaces() override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    bool SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) override;
    bool GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) override;
    bool Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) override;
    void WakeRead(HidHandle handle) override;
    // A handle with a read under way is closed when that read has returned
    // (which the close wakes), so its value is not given out again while
    // the read still uses it.
    void Close(HidHandle handle) override;
    // The error of this thread's last failing call on the platform, taken
    // at that call, with the system's words for it (FormatMessageW).
    SystemError LastError() override;
    // From the HID class's device-interface notifications (interface_watch.h).
    std::uint64_t Changes() override;
    std::uint64_t WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) override;
    void WakeChangeWait() override;
    const InterfaceWatch& Watch() const { return *watch_; }

private:
    // What a handle's reads wait on besides the device: an event WakeRead
    // and Close set. Made by the first read or wake of the handle.
    struct ReadState;
    std::shared_ptr<ReadState> ReadStateOf(HidHandle handle);  // under readsMutex_
    std::mutex readsMutex_;
    std::map<HidHandle, std::shared_ptr<ReadState>> reads_;
    // Location and serial of the interfaces present, kept while they stay.
    InterfaceIdentities identities_;
    std::unique_ptr<InterfaceWatch> watch_;
};

// Our kind of a system error code.
ErrorKind KindOfError(unsigned long code);

}  // namespace tolv::win
