/*
 * Maps a device kind to the firmware image that updates it and checks image bytes against the
 * digests recorded at build time. A lookup runs from kind to catalogue row to resource ID to
 * bytes. CheckImage fetches the bytes by ID, has ImageIntact compare them with the record and
 * names the fault.
 */
#include "update/catalog.h"

#include "update/firmware_images.h"
#include "update/sha256.h"

namespace tolv {

namespace {
// Each window ends one release below what its image brings: kind 3 updates from 0x0143 but not
// from 0x0144.
constexpr CatalogRow kCatalog[] = {
    {kKind3, 152, 0x0137, 0x0143, 0x0144},
    {kKind18, 142, 0x0203, 0x0204, 0x0205},
    {kKind2, 143, 0x0203, 0x0204, 0x0205},
};
}  // namespace

std::span<const CatalogRow> FirmwareCatalog() { return kCatalog; }

const CatalogRow* FindCatalogRow(DeviceKind kind) {
    for (const CatalogRow& row : kCatalog) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

std::vector<DeviceKind> KindsUsing(int imageId) {
    std::vector<DeviceKind> kinds;
    for (const CatalogRow& row : kCatalog) {
        if (row.imageId == imageId) kinds.push_back(row.kind);
    }
    return kinds;
}

std::optional<std::span<const std::uint8_t>> FindFirmwareImage(DeviceKind kind) {
    const CatalogRow* row = FindCatalogRow(kind);
    if (row == nullptr) return std::nullopt;
    return FindImageResource(row->imageId);
}

namespace {

int CountRecords(int imageId) {
    int count = 0;
    for (const CarriedImage& image : CarriedImages()) {
        if (image.id == imageId) ++count;
    }
    return count;
}

}  // namespace

bool ImageIntact(int imageId, std::span<const std::uint8_t> bytes) {
    if (CountRecords(imageId) != 1 || CountImageResources(imageId) != 1) return false;
    for (const CarriedImage& image : CarriedImages()) {
        if (image.id != imageId) continue;
        if (bytes.size() != image.size) return false;
        const std::optional<Sha256Digest> digest = Sha256(bytes);
        if (!digest || *digest != image.sha256) return false;
        // A record with an altered ID can still match in size and SHA-256; the ID hashed in here
        // makes it fail.
        const std::string binding = ImageBinding(imageId, bytes.size(), *digest);
        const std::optional<Sha256Digest> bound =
            Sha256({reinterpret_cast<const std::uint8_t*>(binding.data()), binding.size()});
        return bound && *bound == image.bound;
    }
    return false;
}

ImageFault CheckImage(int imageId) {
    const int records = CountRecords(imageId);
    const int images = CountImageResources(imageId);
    // Judged before Missing: two records without an image count as Duplicated.
    if (records > 1 || images > 1) return ImageFault::Duplicated;
    const auto bytes = FindImageResource(imageId);
    if (records == 0 || images == 0 || !bytes) return ImageFault::Missing;
    // Both counts are 1 here; a digest that cannot be computed also ends as Changed.
    return ImageIntact(imageId, *bytes) ? ImageFault::None : ImageFault::Changed;
}

}  // namespace tolv
