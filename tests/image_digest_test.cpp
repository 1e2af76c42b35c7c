// The digests that guard the carried images: SHA-256 as the product calls it
// (CNG on Windows, our own on Linux), the record the build made of every
// image, and the check that tells an image as built from anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "update/catalog.h"
#include "update/firmware_images.h"
#include "update/sha256.h"

namespace tolv {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256Test, MatchesTheStandardVectors) {
    struct Vector {
        const char* name;
        std::string message;
        const char* digest;
    } vectors[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Where the padding turns: the last length whose bit count still
        // fits in its block, one short of a block, a block exactly.
        {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) {
        const auto digest = Sha256(Bytes(v.message));
        ASSERT_TRUE(digest) << v.name;
        EXPECT_EQ(HexText(*digest), v.digest) << v.name;
    }
}

std::vector<std::uint8_t> ImageFile(int id) {
    std::ifstream in(std::string(TOLV_FIRMWARE_IMAGE_DIR) + "/image_" + std::to_string(id) + ".bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the build recorded is what CMake computed from the files the build
// was given; the program's SHA-256 agrees with it.
TEST(CarriedImagesTest, RecordSizeAndDigestOfTheFilesBuiltIn) {
    const int ids[] = {142, 143, 144, 145, 147, 148, 150, 152};
    const auto carried = CarriedImages();
    ASSERT_EQ(carried.size(), std::size(ids));
    for (std::size_t i = 0; i < carried.size(); ++i) {
        const CarriedImage& image = carried[i];
        SCOPED_TRACE("image " + std::to_string(image.id));
        EXPECT_EQ(image.id, ids[i]);
        EXPECT_EQ(image.size, image.id <= 143 ? 5964u : 28672u);
        const std::vector<std::uint8_t> file = ImageFile(image.id);
        ASSERT_EQ(file.size(), image.size);
        EXPECT_EQ(Sha256(file), image.sha256);
        // The digest that binds the ID and size, of the text the program
        // checks it against.
        const std::string binding =
            std::to_string(image.id) + " " + std::to_string(file.size()) + " " + HexText(image.sha256);
        EXPECT_EQ(ImageBinding(image.id, image.size, image.sha256), binding);
        EXPECT_EQ(Sha256(Bytes(binding)), image.bound);
        const auto bytes = FindImageResource(image.id);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), file.begin(), file.end()));
    }
}

TEST(CarriedImagesTest, OnlyTheImageAsBuiltIsIntact) {
    const std::vector<std::uint8_t> kind3 = ImageFile(152);
    const std::vector<std::uint8_t> kind2 = ImageFile(143);
    ASSERT_EQ(kind3.size(), 28672u);
    ASSERT_EQ(kind2.size(), 5964u);
    auto flipped = [](std::vector<std::uint8_t> bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0);
        return bytes;
    };
    struct Case {
        const char* name;
        int id;
        std::vector<std::uint8_t> bytes;
        bool intact;
    } cases[] = {
        {"as built", 152, kind3, true},
        {"as built, another image", 143, kind2, true},
        {"first byte flipped", 152, flipped(kind3, 0), false},
        {"a middle byte flipped", 152, flipped(kind3, 14'000), false},
        {"last byte flipped", 152, flipped(kind3, kind3.size() - 1), false},
        {"one byte short", 152, resized(kind3, kind3.size() - 1), false},
        {"one zero byte more", 152, resized(kind3, kind3.size() + 1), false},
        {"another image's bytes", 142, kind2, false},
        {"an image the program does not carry", 146, kind3, false},
        {"nothing", 152, {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ImageIntact(c.id, c.bytes), c.intact) << c.name;
}

}  // namespace
}  // namespace tolv
