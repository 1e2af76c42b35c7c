// One whole update of a simulated device in virtual time, shared by the
// benchmarks (our own CPU per download) and the figures computed from it
// (the wall time the protocol needs on a device, the memory it takes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolv::bench {

inline constexpr std::uint16_t kVendor = 0xF055;

struct DownloadRun {
    bool ok = false;
    std::uint64_t downloadMs = 0;  // virtual: Update FW pressed to the finish command
    int blocks = 0;                // write blocks the device received
    std::size_t imageCopyBytes = 0;
};

DownloadRun RunDownload(const std::string& scenario);

}  // namespace tolv::bench
