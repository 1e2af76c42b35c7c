// A sysfs hidraw class directory and a /dev as the kernel lays them out, in
// a temporary directory, with any number of foreign devices ahead of ours:
// what the Linux backend's search reads on a machine with many HID devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolv::bench {

class FakeSysfs {
public:
    // `foreign` keyboards of another vendor, then the supported device
    // unless `withDevice` is false (a machine still waiting for it).
    FakeSysfs(int foreign, std::uint16_t supportedVendorId, bool withDevice = true);
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    bool Ok() const { return ok_; }
    std::string ClassRoot() const { return (root_ / "class").string(); }
    std::string DevRoot() const { return (root_ / "dev").string(); }

private:
    bool AddNode(int number, std::uint16_t vendorId, std::uint16_t productId, const std::string& descriptor);

    std::filesystem::path root_;
    bool ok_ = false;
};

// The least any search of the class directory must do: list it and read
// each node's device link (which says whether the node's device is still
// the one it was). Returns how many links it read.
int ListNodeLinks(const std::string& classRoot);

}  // namespace tolv::bench
