// The firmware images compiled into the program on platforms without module
// resources (the generated firmware_images.cpp defines them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolv {

struct EmbeddedImage {
    int id;  // resource ID
    const std::uint8_t* data;
    std::size_t size;
};

std::span<const EmbeddedImage> EmbeddedImages();

}  // namespace tolv
