/*
 * Lists the firmware images held in the program, as a text table or as JSON, and checks each of
 * them. One lambda adds a row to the table and the JSON array together and notes its fault, so
 * both forms show the same facts. It runs first over the carried records, then over the catalogue
 * for images no record named. The listing goes to out and the faults to err, and a single fault
 * makes the command fail.
 */
#include "app/cli/images_command.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/common/exit_codes.h"
#include "tolv_config.h"
#include "update/catalog.h"
#include "update/firmware_images.h"
#include "update/sha256.h"

namespace tolv::cli {

namespace {

// An empty text means no fault; the caller tests for that instead of looking at the enum again.
std::string FaultText(int id, ImageFault fault) {
    const std::string image = "error: image " + std::to_string(id);
    switch (fault) {
        case ImageFault::None: break;
        case ImageFault::Missing: return image + " is missing: the program does not carry it";
        case ImageFault::Duplicated: return image + " is damaged: the program carries more than one image with this ID";
        case ImageFault::Changed:
            return image + " is damaged: it is not the image this program was built with (ID, size or SHA-256 differ)";
    }
    return {};
}

}  // namespace

std::string FirmwareSetText() {
    return kMakersFirmware ? "the maker's set" : "the placeholder set (not firmware for real devices)";
}

int RunImages(bool json, std::ostream& out, std::ostream& err) {
    nlohmann::json images = nlohmann::json::array();
    std::string table = "ID   kinds  size   SHA-256\n";
    std::vector<std::string> errors;
    auto row = [&](int id, std::optional<std::span<const std::uint8_t>> bytes) {
        // What the program holds now, not what it recorded: the digest shown
        // is the one to compare with sha256sum of the maker's file.
        const std::optional<Sha256Digest> digest = bytes ? Sha256(*bytes) : std::nullopt;
        // The check is asked by ID, not with this row's bytes, so two records claiming one ID
        // bring the same error text. The search through errors below keeps it from being printed
        // twice.
        const ImageFault fault = CheckImage(id);
        const bool intact = bytes && fault == ImageFault::None;
        // A row without bytes counts as missing even when the check finds no fault, so a row that
        // is not intact still fails the command.
        const std::string error = FaultText(id, fault == ImageFault::None && !intact ? ImageFault::Missing : fault);
        if (!error.empty() && std::find(errors.begin(), errors.end(), error) == errors.end()) errors.push_back(error);

        const std::vector<DeviceKind> kinds = KindsUsing(id);
        std::string kindText;
        for (const DeviceKind kind : kinds) kindText += (kindText.empty() ? "" : ",") + std::to_string(KindCode(kind));
        const std::size_t size = bytes ? bytes->size() : 0;
        const std::string digestText = digest ? HexText(*digest) : std::string("-");
        char line[96];
        // The widths match the header: ID 7 with kinds 1 and 2 and 512 bytes gives "7", "1,2" and
        // "512", starting under ID, kinds and size. The digest is appended outside the fixed
        // buffer, so it cannot be cut off here.
        std::snprintf(line, sizeof line, "%-4d %-6s %-6zu ", id, kinds.empty() ? "none" : kindText.c_str(), size);
        table += line + digestText + (intact ? "" : fault == ImageFault::Missing ? "  MISSING" : "  DAMAGED") + "\n";
        images.push_back({{"id", id},
                          {"kinds", kinds},
                          {"size", size},
                          {"sha256", digest ? nlohmann::json(digestText) : nlohmann::json()},
                          {"intact", intact}});
    };
    // Every record as it stands in the program, with the bytes it stands for,
    // even where two claim one ID.
    for (const CarriedImage& record : CarriedImages()) row(record.id, RecordBytes(record));
    // A kind's image whose record lost its ID is in the list all the same.
    for (const CatalogRow& kind : FirmwareCatalog()) {
        // The JSON array doubles as the list of IDs already shown, and row() appends to it. Two
        // kinds that share an unlisted image therefore add one row, not two.
        const bool listed = std::any_of(images.begin(), images.end(),
                                        [&](const nlohmann::json& image) { return image["id"] == kind.imageId; });
        if (!listed) row(kind.imageId, std::nullopt);
    }
    if (json) {
        out << nlohmann::json{{"set", kMakersFirmware ? "maker" : "placeholder"}, {"images", images}}.dump(2) << "\n";
    } else {
        out << "Firmware images: " << FirmwareSetText() << "\n" << table;
    }
    // Faults go to err in both modes, which keeps the JSON on out parseable.
    for (const std::string& error : errors) err << error << "\n";
    return errors.empty() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
