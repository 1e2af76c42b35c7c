// The image lookup where the images are arrays in the program.
#include "update/catalog.h"
#include "update/firmware_images.h"

namespace tolv {

std::optional<std::span<const std::uint8_t>> RecordBytes(const CarriedImage& record) {
    if (record.data == nullptr) return std::nullopt;
    return std::span<const std::uint8_t>(record.data, record.size);
}

int CountImageResources(int imageId) {
    int count = 0;
    for (const CarriedImage& image : CarriedImages()) {
        if (image.id == imageId && image.data != nullptr) ++count;
    }
    return count;
}

std::optional<std::span<const std::uint8_t>> FindImageResource(int imageId) {
    // Two records with one ID (one of them changed after the build) leave no
    // telling which is the image: neither is taken.
    if (CountImageResources(imageId) != 1) return std::nullopt;
    for (const CarriedImage& image : CarriedImages()) {
        if (image.id == imageId && image.data != nullptr) return RecordBytes(image);
    }
    return std::nullopt;
}

}  // namespace tolv
