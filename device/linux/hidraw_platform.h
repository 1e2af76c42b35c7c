// HidPlatform on Linux: interfaces are listed from sysfs (/sys/class/hidraw),
// one per top-level collection of each hidraw node, with vendor, product,
// release and capabilities read without opening the node; feature reports
// and reads go through the /dev/hidrawN node. A node's sysfs files are read
// when it is new or bound to another device. A node that stays as it was
// costs the search its directory entry: sysfs gives every entry it makes an
// inode number never given before, and the kernel makes the class entry
// anew whenever it binds a device to the node, so an entry that keeps its
// number is the same device. Where numbers may be given again (a tree of
// ordinary files), the node's device link is read as well.
//
// Arrivals, removals and permission changes are learnt from inotify on the
// node directory (and the class directory): the kernel's devtmpfs makes and
// removes every node there, and udev, where it runs, gives the node its
// owner, mode and ACL there afterwards, all of which inotify reports. A
// listing with nothing heard since the last one reads nothing and returns
// what that one found. A slow safety look, for an event the system did not
// give, reads the two directories now and then and tells of a change only
// where they are not as the last listing saw them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/clock.h"
#include "device/hid_platform.h"

namespace tolv::hidraw {

struct WatchOptions {
    // How long the platform trusts its events before it looks anyway.
    std::uint32_t safetyLookMs = 3000;
    // A node whose files could not be read is looked at again this soon,
    // whatever is heard (it may be still settling).
    std::uint32_t unsettledRetryMs = 250;
    // The time the two above are measured on; null: the steady clock.
    Clock* clock = nullptr;
    // Whether a class entry's inode number names that entry alone, as on
    // sysfs; unset: true when the class directory is on sysfs.
    std::optional<bool> entryNumbersUnique{};
};

class HidrawPlatform final : public HidPlatform {
public:
    // Both roots can be moved for tests (a fake sysfs tree, a fake /dev).
    explicit HidrawPlatform(std::string sysfsClassRoot = "/sys/class/hidraw", std::string devRoot = "/dev",
                            WatchOptions watch = {});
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
    std::uint64_t Changes() override;
    std::uint64_t WaitForChanges(std::uint64_t seen, std::chrono::milliseconds timeout) override;
    void WakeChangeWait() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolv::hidraw
