#include "app/cli/images_command.h"

#include <nlohmann/json.hpp>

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

std::string FirmwareSetText() {
    return kMakersFirmware ? "the maker's set" : "the placeholder set (not firmware for real devices)";
}

int RunImages(bool json, std::ostream& out, std::ostream& err) {
    nlohmann::json images = nlohmann::json::array();
    std::string table = "ID   kinds  size   SHA-256\n";
    std::vector<int> damaged;
    for (const CarriedImage& record : CarriedImages()) {
        // What the program holds now, not what it recorded: the digest shown
        // is the one to compare with sha256sum of the maker's file.
        const auto bytes = FindImageResource(record.id);
        const std::optional<Sha256Digest> digest = bytes ? Sha256(*bytes) : std::nullopt;
        const bool intact = bytes && ImageIntact(record.id, *bytes);
        if (!intact) damaged.push_back(record.id);

        const std::vector<DeviceKind> kinds = KindsUsing(record.id);
        std::string kindText;
        for (const DeviceKind kind : kinds) kindText += (kindText.empty() ? "" : ",") + std::to_string(KindCode(kind));
        const std::size_t size = bytes ? bytes->size() : 0;
        const std::string digestText = digest ? HexText(*digest) : std::string("-");
        char row[96];
        std::snprintf(row, sizeof row, "%-4d %-6s %-6zu ", record.id, kinds.empty() ? "none" : kindText.c_str(),
                      size);
        table += row + digestText + (intact ? "" : "  DAMAGED") + "\n";
        images.push_back({{"id", record.id},
                          {"kinds", kinds},
                          {"size", size},
                          {"sha256", digest ? nlohmann::json(digestText) : nlohmann::json()},
                          {"intact", intact}});
    }
    if (json) {
        out << nlohmann::json{{"set", kMakersFirmware ? "maker" : "placeholder"}, {"images", images}}.dump(2) << "\n";
    } else {
        out << "Firmware images: " << FirmwareSetText() << "\n" << table;
    }
    for (const int id : damaged) {
        err << "error: image " << id
            << " is damaged: it is not the image this program was built with (size or SHA-256 differ)\n";
    }
    return damaged.empty() ? kExitOk : kExitFailed;
}

}  // namespace tolv::cli
