// `tolv-update images` and `--version`: what a maker reads to check a built
// program against its own files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli_tool.h"
#include "tolv_config.h"
#include "update/sha256.h"

namespace tolv::cli {
namespace {

using test::Lines;
using test::RunTool;
using test::ToolRun;

// An empty kinds list marks an image tied to no device kind: an empty array in the JSON, the word
// "none" in the plain table.
struct Expected {
    int id;
    std::vector<int> kinds;
    std::size_t size;
};
// The order counts: entry i is compared with element i of the JSON and with table line i + 2.
const Expected kExpected[] = {
    {142, {18}, 5964}, {143, {2}, 5964}, {144, {}, 28672}, {145, {}, 28672},
    {147, {}, 28672},  {148, {}, 28672}, {150, {}, 28672}, {152, {3}, 28672},
};

// The digest of the file the build took the image from.
std::string FileDigest(int id) {
    // A file that cannot be opened raises no error here: the stream simply yields no bytes.
    std::ifstream in(std::string(TOLV_FIRMWARE_IMAGE_DIR) + "/image_" + std::to_string(id) + ".bin", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto digest = Sha256(bytes);
    // The fallback text is no hex string, so a failed digest shows up as a mismatch in the
    // caller's comparison.
    return digest ? HexText(*digest) : std::string("no digest");
}

const std::string kSetText =
    kMakersFirmware ? "the maker's set" : "the placeholder set (not firmware for real devices)";

TEST(ImagesCommand, JsonListsEveryImageWithItsKindsSizeAndDigest) {
    const ToolRun run = RunTool({"images", "--json"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["set"], kMakersFirmware ? "maker" : "placeholder");
    // Must stop the test on a mismatch: j is const, and indexing a const array past its end is
    // undefined in nlohmann::json.
    ASSERT_EQ(j["images"].size(), std::size(kExpected));
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        const auto& image = j["images"][i];
        const Expected& want = kExpected[i];
        SCOPED_TRACE(image.dump());
        EXPECT_EQ(image["id"], want.id);
        EXPECT_EQ(image["kinds"], want.kinds);
        EXPECT_EQ(image["size"], want.size);
        EXPECT_EQ(image["sha256"], FileDigest(want.id));
        EXPECT_EQ(image["intact"], true);
    }
}

TEST(ImagesCommand, PlainTableAndVersionNameTheSet) {
    ToolRun run = RunTool({"images"});
    ASSERT_EQ(run.code, kExitOk) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2 + std::size(kExpected)) << run.out;
    EXPECT_EQ(lines[0], "Firmware images: " + kSetText);
    EXPECT_EQ(lines[1], "ID   kinds  size   SHA-256");
    EXPECT_EQ(lines[2], "142  18     5964   " + FileDigest(142));
    EXPECT_EQ(lines[4], "144  none   28672  " + FileDigest(144));
    EXPECT_EQ(lines[9], "152  3      28672  " + FileDigest(152));

    run = RunTool({"--version"});
    EXPECT_EQ(run.code, kExitOk);
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{std::string("tolv-update ") + kVersionText, "firmware images: " + kSetText}));
}

}  // namespace
}  // namespace tolv::cli
