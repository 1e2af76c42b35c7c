// The image lookup where the images are arrays in the program.
#include "update/catalog.h"
#include "update/firmware_images.h"

namespace tolv {

std::optional<std::span<const std::uint8_t>> FindImageResource(int imageId) {
    for (const CarriedImage& image : CarriedImages()) {
        if (image.id == imageId && image.data != nullptr) return std::span<const std::uint8_t>(image.data, image.size);
    }
    return std::nullopt;
}

}  // namespace tolv
