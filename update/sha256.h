// SHA-256: the system's CNG (bcrypt.dll) on Windows, our own small one
// (sha256_portable.cpp) on Linux. The build picks the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// None when the system would not compute it.
std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes);

// Lower-case hex, as sha256sum prints it.
std::string HexText(const Sha256Digest& digest);

}  // namespace tolv
