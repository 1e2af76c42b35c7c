// HidPlatform on Linux: interfaces are listed from sysfs (/sys/class/hidraw),
// one per top-level collection of each hidraw node, with vendor, product,
// release and capabilities read without opening the node; feature reports
// and reads go through the /dev/hidrawN node. A node's sysfs files are read
// when it is new or bound to another device; a node that stays as it was
// costs the search its directory entry and one read of its device link.
#pragma once

#include <memory>
#include <string>

#include "device/hid_platform.h"

namespace tolv::hidraw {

class HidrawPlatform final : public HidPlatform {
public:
    // Both roots can be moved for tests (a fake sysfs tree, a fake /dev).
    explicit HidrawPlatform(std::string sysfsClassRoot = "/sys/class/hidraw", std::string devRoot = "/dev");
    ~HidrawPlatform() override;

    std::vector<HidInterfaceInfo> ListInterfaces() override;
    HidHandle Open(const std::string& path) override;
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    bool SetFeature(HidHandle handle, const std::uint8_t* data, std::size_t length) override;
    bool GetFeature(HidHandle handle, std::uint8_t* data, std::size_t length) override;
    bool Read(HidHandle handle, std::uint8_t* buffer, std::size_t length, std::size_t& bytesRead) override;
    void WakeRead(HidHandle handle) override;
    void Close(HidHandle handle) override;
    SystemError LastError() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::hidraw
