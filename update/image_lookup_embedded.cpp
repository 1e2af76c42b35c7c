// The image lookup where the images are arrays in the program.
#include "update/catalog.h"
#include "update/firmware_images.h"

namespace tolv {

std::optional<std::span<const std::uint8_t>> FindImageResource(int imageId) {
    for (const EmbeddedImage& image : EmbeddedImages()) {
        if (image.id == imageId) return std::span<const std::uint8_t>(image.data, image.size);
    }
    return std::nullopt;
}

}  // namespace tolv
