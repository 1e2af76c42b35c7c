// The device kinds, their version windows and the firmware images the tool
// carries for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tolv {

// 2, 3 or 18; 0 before the first identification. The numbers are the
// device's own codes, and the command line shows them as they are.
enum class DeviceKind : std::int32_t { None = 0, Kind2 = 2, Kind3 = 3, Kind18 = 18 };
inline constexpr DeviceKind kKindNone = DeviceKind::None;
inline constexpr DeviceKind kKind2 = DeviceKind::Kind2;
inline constexpr DeviceKind kKind3 = DeviceKind::Kind3;
inline constexpr DeviceKind kKind18 = DeviceKind::Kind18;
constexpr std::int32_t KindCode(DeviceKind kind) { return static_cast<std::int32_t>(kind); }

struct CatalogRow {
    DeviceKind kind;
    int imageId;               // the image's resource ID
    std::uint16_t updateFrom;  // releases offered the update, both ends included
    std::uint16_t updateTo;
    std::uint16_t upToDate;  // the release the image brings
};

std::span<const CatalogRow> FirmwareCatalog();
const CatalogRow* FindCatalogRow(DeviceKind kind);
// The kinds updated with this image, in catalogue order; none for the images
// the tool carries without any kind selecting them.
std::vector<DeviceKind> KindsUsing(int imageId);

// The bytes of the image with this resource ID, if the tool carries it: a
// "BIN" resource of the program's own module on Windows, an array compiled
// into the program elsewhere.
std::optional<std::span<const std::uint8_t>> FindImageResource(int imageId);
// The image a kind is updated with; none for a kind outside the catalogue.
std::optional<std::span<const std::uint8_t>> FindFirmwareImage(DeviceKind kind);
// Whether these bytes are the image with this resource ID as the program was
// built with it: the program carries exactly one record and one image with
// that ID, and the size, the SHA-256 and the digest that binds them to the ID,
// all recorded at build time, match. False for an image the program does not
// carry, and when the digest cannot be had.
bool ImageIntact(int imageId, std::span<const std::uint8_t> bytes);

// What keeps the program from sending the image with this resource ID.
enum class ImageFault {
    None,
    Missing,     // no record of it, or no bytes for it
    Duplicated,  // more than one record or image with this ID
    Changed,     // its bytes, their size or its record's ID differ from the build's
};
ImageFault CheckImage(int imageId);

}  // namespace tolv
