// A name in the temporary folder that no other test has at the same time:
// the suites run many processes at once (one per case natively, shards of a
// suite under Wine), and a clock's count alone can be the same in two of
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tolv::test {

inline std::filesystem::path UniqueTempPath(const std::string& prefix, const std::string& suffix = {}) {
    static std::atomic<unsigned> made{0};
#ifdef _WIN32
    const long process = static_cast<long>(_getpid());
#else
    const long process = static_cast<long>(::getpid());
#endif
    return std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(process) + "-" + std::to_string(made++) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + suffix);
}

}  // namespace tolv::test
