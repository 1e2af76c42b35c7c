// The files the desktop installation carries, read back the way a system
// reads them: the icon generator's PNGs and .ico, decoded by a reader of our
// own that checks every CRC and Adler-32, and the udev rule, which must name
// exactly the products the device search accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/chid.h"
#include "tolv_config.h"

namespace tolv::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An unreadable file gives empty bytes rather than an exception, and both decoders report those as
// a missing signature or header.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// PNG and zlib store numbers with the highest byte first. The caller must have checked that four
// bytes remain at this offset.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Returned as 32 bits so that Le32 can shift the upper half left by 16 without losing bits.
std::uint32_t Le16(const Bytes& b, std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; }
std::uint32_t Le32(const Bytes& b, std::size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
std::int32_t Le32s(const Bytes& b, std::size_t at) { return static_cast<std::int32_t>(Le32(b, at)); }

// Bit by bit, independent of the generator's table.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The channels are ints, so the icon test can subtract them and get negative differences; the
// defaulted equality lets whole pixel vectors be compared.
struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Rgba> pixels;  // top row first
    std::string error;         // empty when the file is sound
    // There is no range check, and a failed decode may leave pixels empty, so callers check error
    // first. At width 16, pixel (3, 2) is at index 35.
    const Rgba& At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// PNG, as the generator writes it: 8-bit RGBA, stored deflate blocks, no
// row filters. Anything else is reported rather than decoded.
Picture DecodePng(const Bytes& file) {
    Picture picture;
    // Returns a copy of the picture as far as it was read, so width and height may already be set
    // beside the error.
    auto fail = [&](const std::string& why) {
        picture.error = why;
        return picture;
    };
    const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin()))
        return fail("no PNG signature");

    Bytes zlib;
    bool sawEnd = false;
    for (std::size_t at = 8; at < file.size();) {
        // A chunk is its data plus 12 bytes: length, type and CRC at four bytes each.
        if (at + 12 > file.size()) return fail("chunk header past the end");
        const std::uint32_t length = Be32(file, at);
        if (at + 12 + length > file.size()) return fail("chunk past the end");
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 8));
        // The CRC covers type and data but not the length field, hence the start at at + 4 and the
        // count of length + 4. The stored value follows the data.
        if (Crc32(file.data() + at + 4, length + 4) != Be32(file, at + 8 + length)) return fail("bad CRC in " + type);
        const std::size_t data = at + 8;
        // Offset 8 is right behind the signature. Requiring 13 bytes here keeps the field reads up
        // to data + 12 inside the chunk.
        if (at == 8) {
            if (type != "IHDR" || length != 13) return fail("IHDR is not the first chunk");
            picture.width = static_cast<int>(Be32(file, data));
            picture.height = static_cast<int>(Be32(file, data + 4));
            if (file[data + 8] != 8 || file[data + 9] != 6) return fail("not 8-bit RGBA");
            // Compression, filter method and interlacing must be 0; interlaced rows would not lie
            // in the plain top-to-bottom order read below.
            if (file[data + 10] != 0 || file[data + 11] != 0 || file[data + 12] != 0) return fail("odd IHDR methods");
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks at arbitrary points, so it is
            // joined before anything in it is parsed.
            zlib.insert(zlib.end(), file.begin() + static_cast<std::ptrdiff_t>(data),
                        file.begin() + static_cast<std::ptrdiff_t>(data + length));
        } else if (type == "IEND") {
            // True only when this chunk ends exactly where the file does, so trailing bytes count
            // as an error too.
            sawEnd = at + 12 + length == file.size();
        }
        at += 12 + length;
    }
    if (!sawEnd) return fail("IEND missing or not last");

    // Six bytes are the two of the header and the four of the Adler-32. The low nibble 8 means
    // deflate, and the header read as one number must divide by 31: 0x78 0x01 is 30721 = 31 * 991.
    if (zlib.size() < 6 || (zlib[0] & 0x0F) != 8 || (zlib[0] * 256 + zlib[1]) % 31 != 0) return fail("bad zlib header");
    Bytes raw;
    std::size_t at = 2;
    // A stored block is padded to whole bytes, so each block header begins at bit 0 of a byte: one
    // byte of flags, then LEN and NLEN of two bytes each.
    for (bool last = false; !last;) {
        if (at + 5 > zlib.size()) return fail("deflate block past the end");
        last = (zlib[at] & 1) != 0;
        // Bits 1 and 2 hold the block type; 0 is stored.
        if ((zlib[at] >> 1 & 3) != 0) return fail("a compressed deflate block");
        const std::uint32_t len = Le16(zlib, at + 1);
        // NLEN is the complement of LEN, so the XOR of the two sets all 16 bits: 0x0005 goes with
        // 0xFFFA.
        if ((len ^ Le16(zlib, at + 3)) != 0xFFFF) return fail("stored block LEN/NLEN disagree");
        if (at + 5 + len > zlib.size()) return fail("stored block past the end");
        raw.insert(raw.end(), zlib.begin() + static_cast<std::ptrdiff_t>(at + 5),
                   zlib.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
        at += 5 + len;
    }
    // Exactly the four bytes of the checksum must remain, which also keeps the Be32 below within
    // the stream.
    if (at + 4 != zlib.size()) return fail("bytes after the deflate stream");
    // Adler-32 runs over the unpacked bytes: a is 1 plus their sum, b the sum of every a on the
    // way, both modulo 65521.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    if ((b << 16 | a) != Be32(zlib, at)) return fail("bad Adler-32");

    // Each row starts with one filter byte before its four bytes per pixel: 65 bytes for a width
    // of 16, so 1040 for the 16 rows.
    const std::size_t row = 1 + 4 * static_cast<std::size_t>(picture.width);
    if (raw.size() != row * static_cast<std::size_t>(picture.height)) return fail("wrong amount of pixel data");
    for (int y = 0; y < picture.height; ++y) {
        const std::size_t start = static_cast<std::size_t>(y) * row;
        // Filter 0 leaves the bytes as they are; with another one they would be differences, not
        // colours.
        if (raw[start] != 0) return fail("a row filter");
        for (int x = 0; x < picture.width; ++x) {
            const std::size_t p = start + 1 + 4 * static_cast<std::size_t>(x);
            picture.pixels.push_back({raw[p], raw[p + 1], raw[p + 2], raw[p + 3]});
        }
    }
    return picture;
}

// One directory entry with its image bytes, which DecodePng or DecodeDib takes depending on the
// width.
struct IcoEntry {
    int width, height, colourCount, planes, bitCount;
    Bytes data;
};

// Failure is told through error, which is not cleared on success, so the caller passes an empty
// string. Bytes after the last image set it although the entries are still returned.
std::vector<IcoEntry> ReadIco(const Bytes& file, std::string& error) {
    std::vector<IcoEntry> entries;
    if (file.size() < 6 || Le16(file, 0) != 0 || Le16(file, 2) != 1) {
        error = "not an icon file";
        return entries;
    }
    const std::size_t count = Le16(file, 4);
    // Six bytes of header and 16 per entry: with 13 entries the first image must start at 214.
    std::size_t expectedOffset = 6 + 16 * count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = 6 + 16 * i;
        const std::uint32_t size = Le32(file, e + 8), offset = Le32(file, e + 12);
        // The images follow the directory back to back, in its order.
        if (offset != expectedOffset || offset + size > file.size()) {
            error = "entry " + std::to_string(i) + " points outside its place";
            return {};
        }
        expectedOffset += size;
        // Width and height are one byte each, which can not hold 256, so 0 stands for it.
        entries.push_back({file[e] == 0 ? 256 : file[e], file[e + 1] == 0 ? 256 : file[e + 1], file[e + 2],
                           static_cast<int>(Le16(file, e + 4)), static_cast<int>(Le16(file, e + 6)),
                           Bytes(file.begin() + offset, file.begin() + offset + size)});
    }
    if (expectedOffset != file.size()) error = "bytes after the last image";
    return entries;
}

// A classic icon image: header, palette, colour bits and AND mask, bottom-up.
// Pixels the mask leaves to the screen come back with alpha 0, the others
// with 255 (or their own alpha at 32 bits per pixel).
struct Dib {
    Picture picture;
    std::vector<bool> masked;  // top row first
};

Dib DecodeDib(const IcoEntry& entry) {
    Dib dib;
    Picture& p = dib.picture;
    const Bytes& d = entry.data;
    if (d.size() < 40 || Le32(d, 0) != 40) {
        p.error = "no BITMAPINFOHEADER";
        return dib;
    }
    p.width = Le32s(d, 4);
    // The stored height counts the colour rows and the mask rows together: a 16 pixel icon says
    // 32.
    p.height = Le32s(d, 8) / 2;
    const int bits = static_cast<int>(Le16(d, 14));
    if (p.width != entry.width || Le32s(d, 8) != 2 * entry.height || Le16(d, 12) != 1 || bits != entry.bitCount ||
        Le32(d, 16) != 0) {
        p.error = "header disagrees with the directory";
        return dib;
    }
    // A palette count of 0 means the full 2^bits colours; above 8 bits per pixel there is no
    // palette.
    std::size_t colours = bits <= 8 ? (Le32(d, 32) != 0 ? Le32(d, 32) : 1u << bits) : 0;
    // Rows are padded to a multiple of four bytes: 24 pixels at 4 bits are 96 bits, so 12 bytes,
    // while their mask row of 24 bits takes 4.
    const std::size_t colourRow = static_cast<std::size_t>((p.width * bits + 31) / 32 * 4);
    const std::size_t maskRow = static_cast<std::size_t>((p.width + 31) / 32 * 4);
    const std::size_t pixelsAt = 40 + 4 * colours;
    const std::size_t maskAt = pixelsAt + colourRow * static_cast<std::size_t>(p.height);
    // The sizes must match exactly, which keeps the row and mask reads below inside the data.
    if (maskAt + maskRow * static_cast<std::size_t>(p.height) != d.size()) {
        p.error = "image size does not add up";
        return dib;
    }
    p.pixels.resize(static_cast<std::size_t>(p.width * p.height));
    dib.masked.resize(p.pixels.size());
    for (int y = 0; y < p.height; ++y) {
        // Rows are stored bottom-up, so y = 0 reads the last one; the mask has the same order.
        const std::size_t rowAt = pixelsAt + colourRow * static_cast<std::size_t>(p.height - 1 - y);
        const std::size_t maskRowAt = maskAt + maskRow * static_cast<std::size_t>(p.height - 1 - y);
        for (int x = 0; x < p.width; ++x) {
            Rgba& out = p.pixels[static_cast<std::size_t>(y * p.width + x)];
            // One bit per pixel, leftmost in the highest bit: x = 10 is bit 0x20 of byte 1.
            const bool masked = (d[maskRowAt + static_cast<std::size_t>(x / 8)] & (0x80 >> (x % 8))) != 0;
            dib.masked[static_cast<std::size_t>(y * p.width + x)] = masked;
            if (bits == 32) {
                const std::size_t at = rowAt + 4 * static_cast<std::size_t>(x);
                // Stored as blue, green, red, alpha.
                out = {d[at + 2], d[at + 1], d[at], d[at + 3]};
                continue;
            }
            // At 4 bits the left pixel of a pair is in the high nibble: x = 5 is the low nibble of
            // byte 2.
            const std::size_t index = bits == 8
                                          ? d[rowAt + static_cast<std::size_t>(x)]
                                          : (d[rowAt + static_cast<std::size_t>(x / 2)] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
            // A palette may be shorter than the index can reach; without this check the lookup
            // would take pixel data for colours.
            if (index >= colours) {
                p.error = "pixel index past the palette";
                return dib;
            }
            const std::size_t c = 40 + 4 * index;
            out = {d[c + 2], d[c + 1], d[c], masked ? 0 : 255};
        }
    }
    return dib;
}

std::string IconFile(const std::string& name) { return std::string(TOLV_ICON_DIR) + "/" + name; }

Picture ThemePng(int size) { return DecodePng(ReadFile(IconFile("tolv-update-" + std::to_string(size) + ".png"))); }

TEST(IconTest, ThemePngsAreSoundAndShowTheDrawing) {
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        const Picture png = ThemePng(size);
        // Must stop the test here: after a failed decode there may be no pixels for At to read.
        ASSERT_EQ(png.error, "");
        EXPECT_EQ(png.width, size);
        EXPECT_EQ(png.height, size);
        // A transparent background around an opaque chip.
        EXPECT_EQ(png.At(0, 0).a, 0);
        EXPECT_EQ(png.At(size - 1, size - 1).a, 0);
        EXPECT_EQ(png.At(size / 2, size / 2).a, 255);
        // Edges anti-aliased: some pixels only partly covered.
        int partial = 0;
        for (const Rgba& p : png.pixels) partial += p.a > 0 && p.a < 255;
        EXPECT_GT(partial, 0);
    }
    // The one chunk whose CRC everybody knows.
    const Bytes file = ReadFile(IconFile("tolv-update-16.png"));
    ASSERT_GE(file.size(), 4u);
    // IEND has no data, so its CRC covers just the four letters of its type and is the same in
    // every PNG. This checks the file against a fixed value, not against Crc32 above.
    EXPECT_EQ(Be32(file, file.size() - 4), 0xAE426082u);
}

TEST(IconTest, IcoHoldsThirteenImagesThatMatchTheDrawing) {
    std::string error;
    const std::vector<IcoEntry> entries = ReadIco(ReadFile(IconFile("Tolv_update.ico")), error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(entries.size(), 13u);

    // Together with the count of 13 above, comparing this set with 13 distinct pairs at the end
    // rules out a duplicate.
    std::set<std::pair<int, int>> kinds;
    for (const IcoEntry& entry : entries) {
        SCOPED_TRACE(std::to_string(entry.width) + " px, " + std::to_string(entry.bitCount) + " bpp");
        kinds.insert({entry.width, entry.bitCount});
        EXPECT_EQ(entry.height, entry.width);
        EXPECT_EQ(entry.planes, 1);
        // The directory's colour count is one byte, so 256 colours are written as 0, as is an
        // image without a palette.
        EXPECT_EQ(entry.colourCount, entry.bitCount == 4 ? 16 : 0);
        const Picture reference = ThemePng(entry.width);
        ASSERT_EQ(reference.error, "");

        if (entry.width == 256) {
            const Picture png = DecodePng(entry.data);
            ASSERT_EQ(png.error, "");
            EXPECT_EQ(png.pixels, reference.pixels);
            continue;
        }
        const Dib dib = DecodeDib(entry);
        ASSERT_EQ(dib.picture.error, "");
        double colourError = 0;
        int drawn = 0;
        for (int y = 0; y < entry.width; ++y) {
            for (int x = 0; x < entry.width; ++x) {
                const Rgba& want = reference.At(x, y);
                const Rgba& got = dib.picture.At(x, y);
                const bool masked = dib.masked[static_cast<std::size_t>(y * entry.width + x)];
                // The mask has no half tones: a pixel with alpha 127 is left to the screen, one
                // with 128 is drawn.
                ASSERT_EQ(masked, want.a < 128) << "mask at " << x << "," << y;
                if (entry.bitCount == 32) {
                    ASSERT_EQ(got, want) << "at " << x << "," << y;
                } else if (masked) {
                    // The screen is XORed with the colour: it must be black.
                    ASSERT_EQ(got, (Rgba{0, 0, 0, 0})) << "at " << x << "," << y;
                } else {
                    // Alpha is left out: a drawn palette pixel always comes back with 255, while
                    // the drawing may have as little as 128 there.
                    colourError += std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b);
                    ++drawn;
                }
            }
        }
        if (entry.bitCount < 32) {
            // Guards the division below, which would otherwise have no pixels to average over.
            ASSERT_GT(drawn, 0);
            // Mean error per channel after quantising: 256 colours hold the
            // drawing almost exactly, 16 roughly.
            EXPECT_LT(colourError / drawn / 3, entry.bitCount == 8 ? 2.0 : 12.0);
        }
    }
    // The 256 pixel image exists at 32 bits only, the four smaller sizes at 32, 8 and 4 bits: 1 +
    // 4 * 3 = 13.
    const std::set<std::pair<int, int>> expected{{256, 32}, {48, 32}, {32, 32}, {24, 32}, {16, 32}, {48, 8}, {32, 8},
                                                 {24, 8},   {16, 8},  {48, 4},  {32, 4},  {24, 4},  {16, 4}};
    EXPECT_EQ(kinds, expected);
}

TEST(UdevRuleTest, NamesTheVendorAndExactlyTheProductsTheSearchAccepts) {
    std::ifstream in(TOLV_UDEV_RULE);
    ASSERT_TRUE(in) << TOLV_UDEV_RULE;
    std::vector<std::string> rules;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    }
    // Exactly one rule, so the checks on rules[0] cover everything the file grants.
    ASSERT_EQ(rules.size(), 1u);
    const std::string& rule = rules[0];
    EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\""), std::string::npos);
    EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos);

    char vendor[8];
    // udev compares attributes as text, and sysfs writes these IDs as four lowercase hex digits,
    // so leading zeros matter: 0x00a1 must read 00a1.
    std::snprintf(vendor, sizeof vendor, "%04x", kSupportedVendorId);
    EXPECT_NE(rule.find(std::string("ATTRS{idVendor}==\"") + vendor + "\""), std::string::npos) << rule;

    std::smatch match;
    ASSERT_TRUE(std::regex_search(rule, match, std::regex("ATTRS\\{idProduct\\}==\"([^\"]*)\""))) << rule;
    std::set<std::string> inRule;
    std::stringstream products(match[1].str());
    // udev separates alternative values with |, so each piece is one product ID.
    for (std::string id; std::getline(products, id, '|');) inRule.insert(id);
    std::set<std::string> searched;
    for (const std::uint16_t id : kSupportedProductIds) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", id);
        searched.insert(hex);
    }
    // Equal sets fail both ways: on a product the search accepts but the rule lacks, and on one
    // only the rule names. Order does not matter.
    EXPECT_EQ(inRule, searched);
}

}  // namespace
}  // namespace tolv::test
