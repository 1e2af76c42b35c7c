// The firmware images the program carries, with the size and SHA-256 each had
// when the program was built (the generated firmware_images.cpp defines them,
// cmake/firmware.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "update/sha256.h"

namespace tolv {

struct CarriedImage {
    int id;  // resource ID
    std::size_t size;
    // Of the bytes alone: what sha256sum says of the maker's file.
    Sha256Digest sha256;
    // Of ImageBinding(id, size, sha256): the digest covers only the bytes, so
    // a record whose ID or size changed after the build would still pass it;
    // this one would not.
    Sha256Digest bound;
    // The bytes compiled into the program; null where they are module
    // resources (Windows).
    const std::uint8_t* data;
};

// In ID order.
std::span<const CarriedImage> CarriedImages();

// The text whose SHA-256 binds an image's ID and size to its bytes' digest:
// "<id> <size> <sha256 in lower-case hex>". The build computes the same
// (cmake/firmware_source.cmake).
std::string ImageBinding(int id, std::size_t size, const Sha256Digest& sha256);

// The bytes this record stands for: its array, or on Windows the module's
// "BIN" resource with the record's ID; none when there are none.
std::optional<std::span<const std::uint8_t>> RecordBytes(const CarriedImage& record);

// How many "BIN" resources with this ID the program's module holds (Windows:
// entries of its resource directory); elsewhere the records holding bytes
// with this ID.
int CountImageResources(int imageId);

}  // namespace tolv
