// The firmware images the program carries, with the size and SHA-256 each had
// when the program was built (the generated firmware_images.cpp defines them,
// cmake/firmware.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "update/sha256.h"

namespace tolv {

struct CarriedImage {
    int id;  // resource ID
    std::size_t size;
    Sha256Digest sha256;
    // The bytes compiled into the program; null where they are module
    // resources (Windows).
    const std::uint8_t* data;
};

// In ID order.
std::span<const CarriedImage> CarriedImages();

}  // namespace tolv
