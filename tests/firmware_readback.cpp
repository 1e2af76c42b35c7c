// Writes every image the build carries, as the image lookup finds it, to
// image_<ID>.bin in the current folder, and prints "ID SIZE SHA256" with the
// size and digest recorded at build time. Exit 1 when an image cannot be found
// or written.
#include <cstdio>
#include <fstream>
#include <string>

#include "update/catalog.h"
#include "update/firmware_images.h"

int main() {
    int failures = 0;
    for (const tolv::CarriedImage& image : tolv::CarriedImages()) {
        const auto bytes = tolv::FindImageResource(image.id);
        const std::string name = "image_" + std::to_string(image.id) + ".bin";
        if (!bytes) {
            std::fprintf(stderr, "firmware_readback: image %d not found\n", image.id);
            ++failures;
            continue;
        }
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) {
            std::fprintf(stderr, "firmware_readback: cannot write %s\n", name.c_str());
            ++failures;
        }
        std::printf("%d %zu %s\n", image.id, image.size, tolv::HexText(image.sha256).c_str());
    }
    return failures == 0 ? 0 : 1;
}
