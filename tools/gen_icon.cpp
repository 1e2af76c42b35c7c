// Draws the application icon (a chip with an upward arrow: firmware going up
// into the device) at any size and writes it in the forms the programs need:
//
//   tolv-update-N.png   N = 16 24 32 48 64 128 256, for the hicolor theme
//   Tolv_update.ico     13 images for the Windows resources: 48, 32, 24 and
//                       16 px at 4, 8 and 32 bits per pixel (classic DIB
//                       entries with an AND mask) and 256 px at 32 bits
//                       stored as PNG
//
// Standard library only, so that it builds with the build machine's compiler
// even when the programs are cross-compiled. The PNGs use stored (not
// compressed) deflate blocks: a few hundred kilobytes in all, and no zlib.
// Same input, same output, on every machine.
//
// usage: gen_icon OUTDIR

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Image {
    int size = 0;
    std::vector<Rgba> pixels;  // rows top to bottom
    const Rgba& At(int x, int y) const { return pixels[static_cast<std::size_t>(y * size + x)]; }
};

// ---- the drawing, in unit coordinates (0..1, y down) ----

bool InRoundedRect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + radius, x1 - radius);
    const double cy = std::clamp(y, y0 + radius, y1 - radius);
    const double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

// Left of all three edges of a triangle given clockwise in screen
// coordinates.
bool InTriangle(double x, double y, double ax, double ay, double bx, double by, double cx, double cy) {
    auto side = [&](double px, double py, double qx, double qy) { return (qx - px) * (y - py) - (qy - py) * (x - px); };
    return side(ax, ay, bx, by) >= 0 && side(bx, by, cx, cy) >= 0 && side(cx, cy, ax, ay) >= 0;
}

constexpr Rgba kNothing{0, 0, 0, 0};
constexpr Rgba kPin{178, 186, 198, 255};
constexpr Rgba kRim{96, 112, 138, 255};
constexpr Rgba kBody{36, 46, 64, 255};
constexpr Rgba kArrow{72, 208, 112, 255};

// The topmost colour at a point: arrow over body over pins.
Rgba DrawingAt(double x, double y) {
    // Arrow: a head from 0.28 to 0.50, a shaft down to 0.70.
    if (InTriangle(x, y, 0.50, 0.28, 0.68, 0.50, 0.32, 0.50)) return kArrow;
    if (x >= 0.435 && x <= 0.565 && y >= 0.49 && y <= 0.70) return kArrow;
    if (InRoundedRect(x, y, 0.245, 0.245, 0.755, 0.755, 0.05)) return kBody;
    if (InRoundedRect(x, y, 0.22, 0.22, 0.78, 0.78, 0.07)) return kRim;
    // Three pins on each side.
    for (const double c : {0.35, 0.50, 0.65}) {
        const double h0 = c - 0.045, h1 = c + 0.045;
        if (InRoundedRect(x, y, h0, 0.07, h1, 0.25, 0.02) || InRoundedRect(x, y, h0, 0.75, h1, 0.93, 0.02) ||
            InRoundedRect(x, y, 0.07, h0, 0.25, h1, 0.02) || InRoundedRect(x, y, 0.75, h0, 0.93, h1, 0.02)) {
            return kPin;
        }
    }
    return kNothing;
}

// Anti-aliased by averaging 8x8 samples per pixel, in premultiplied colour
// so that the transparent background does not darken the edges.
Image Render(int size) {
    constexpr int kSamples = 8;
    Image image;
    image.size = size;
    image.pixels.resize(static_cast<std::size_t>(size * size));
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / size;
                    const double y = (py + (sy + 0.5) / kSamples) / size;
                    const Rgba c = DrawingAt(x, y);
                    const double alpha = c.a / 255.0;
                    r += c.r * alpha;
                    g += c.g * alpha;
                    b += c.b * alpha;
                    a += alpha;
                }
            }
            Rgba& out = image.pixels[static_cast<std::size_t>(py * size + px)];
            const double n = kSamples * kSamples;
            out.a = static_cast<std::uint8_t>(std::lround(a / n * 255.0));
            if (a > 0) {
                out.r = static_cast<std::uint8_t>(std::lround(r / a));
                out.g = static_cast<std::uint8_t>(std::lround(g / a));
                out.b = static_cast<std::uint8_t>(std::lround(b / a));
            }
        }
    }
    return image;
}

// ---- byte output ----

using Bytes = std::vector<std::uint8_t>;

void Put16le(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32le(Bytes& out, std::uint32_t v) {
    Put16le(out, v & 0xFFFF);
    Put16le(out, v >> 16);
}
void Put32be(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t Adler32(const Bytes& data) {
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void PutChunk(Bytes& png, const char* type, const Bytes& body) {
    Put32be(png, static_cast<std::uint32_t>(body.size()));
    const std::size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body.begin(), body.end());
    Put32be(png, Crc32(png.data() + typeAt, png.size() - typeAt));
}

// A zlib stream of stored deflate blocks: valid for every decoder, and small
// enough for icons without a compressor of our own.
Bytes StoredZlib(const Bytes& raw) {
    Bytes out{0x78, 0x01};
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        Put16le(out, static_cast<std::uint32_t>(n));
        Put16le(out, static_cast<std::uint32_t>(~n & 0xFFFF));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    Put32be(out, Adler32(raw));
    return out;
}

Bytes EncodePng(const Image& image) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    Put32be(header, static_cast<std::uint32_t>(image.size));
    Put32be(header, static_cast<std::uint32_t>(image.size));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, not interlaced
    PutChunk(png, "IHDR", header);

    Bytes raw;
    raw.reserve(static_cast<std::size_t>(image.size * (1 + 4 * image.size)));
    for (int y = 0; y < image.size; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < image.size; ++x) {
            const Rgba& p = image.At(x, y);
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    PutChunk(png, "IDAT", StoredZlib(raw));
    PutChunk(png, "IEND", {});
    return png;
}

// ---- palettes for the 4 and 8 bpp icon images ----

// Pixels at least half covered are drawn; the rest are left to the AND mask.
bool Drawn(const Rgba& p) { return p.a >= 128; }

// Median cut over the drawn pixels. Entry 0 is black: the colour the
// transparent pixels need, since the screen is XORed with it.
std::vector<Rgba> Quantise(const Image& image, std::size_t colours) {
    std::vector<Rgba> palette{Rgba{0, 0, 0, 0}};
    std::vector<Rgba> drawn;
    for (const Rgba& p : image.pixels) {
        if (Drawn(p)) drawn.push_back(p);
    }
    if (drawn.empty()) return palette;

    struct Box {
        std::size_t begin, end;
    };
    std::vector<Box> boxes{{0, drawn.size()}};
    auto channel = [](const Rgba& p, int c) { return c == 0 ? p.r : c == 1 ? p.g : p.b; };
    while (boxes.size() < colours - 1) {
        // Split the box with the widest channel range at its median.
        int bestBox = -1, bestChannel = 0, bestRange = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                int lo = 255, hi = 0;
                for (std::size_t k = boxes[i].begin; k < boxes[i].end; ++k) {
                    lo = std::min<int>(lo, channel(drawn[k], c));
                    hi = std::max<int>(hi, channel(drawn[k], c));
                }
                if (hi - lo > bestRange) {
                    bestRange = hi - lo;
                    bestBox = static_cast<int>(i);
                    bestChannel = c;
                }
            }
        }
        if (bestBox < 0) break;  // every box holds one colour
        Box& box = boxes[static_cast<std::size_t>(bestBox)];
        auto first = drawn.begin() + static_cast<std::ptrdiff_t>(box.begin);
        auto last = drawn.begin() + static_cast<std::ptrdiff_t>(box.end);
        std::sort(first, last,
                  [&](const Rgba& a, const Rgba& b) { return channel(a, bestChannel) < channel(b, bestChannel); });
        // Cut between two different values nearest the median, so that each
        // half keeps its own colours.
        std::size_t mid = box.begin + (box.end - box.begin) / 2;
        const int midValue = channel(drawn[mid], bestChannel);
        std::size_t cut = mid;
        while (cut > box.begin && channel(drawn[cut - 1], bestChannel) == midValue) --cut;
        if (cut == box.begin) {
            cut = mid;
            while (cut < box.end && channel(drawn[cut], bestChannel) == midValue) ++cut;
        }
        const Box upper{cut, box.end};
        box.end = cut;
        boxes.push_back(upper);
    }
    for (const Box& box : boxes) {
        double r = 0, g = 0, b = 0;
        for (std::size_t k = box.begin; k < box.end; ++k) {
            r += drawn[k].r;
            g += drawn[k].g;
            b += drawn[k].b;
        }
        const double n = static_cast<double>(box.end - box.begin);
        palette.push_back(Rgba{static_cast<std::uint8_t>(std::lround(r / n)),
                               static_cast<std::uint8_t>(std::lround(g / n)),
                               static_cast<std::uint8_t>(std::lround(b / n)), 255});
    }
    return palette;
}

std::uint8_t Nearest(const std::vector<Rgba>& palette, const Rgba& p) {
    std::size_t best = 1;
    int bestDistance = 1 << 30;
    for (std::size_t i = 1; i < palette.size(); ++i) {
        const int dr = palette[i].r - p.r, dg = palette[i].g - p.g, db = palette[i].b - p.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// ---- the icon file ----

// A classic icon image: BITMAPINFOHEADER (height doubled for the mask),
// palette, colour bits and AND mask, both bottom-up with rows padded to
// 32 bits.
Bytes EncodeDib(const Image& image, int bitsPerPixel) {
    const int size = image.size;
    const std::size_t colourRow = static_cast<std::size_t>((size * bitsPerPixel + 31) / 32 * 4);
    const std::size_t maskRow = static_cast<std::size_t>((size + 31) / 32 * 4);
    std::vector<Rgba> palette;
    if (bitsPerPixel <= 8) {
        palette = Quantise(image, std::size_t{1} << bitsPerPixel);
        palette.resize(std::size_t{1} << bitsPerPixel);  // unused entries stay black
    }

    Bytes out;
    Put32le(out, 40);
    Put32le(out, static_cast<std::uint32_t>(size));
    Put32le(out, static_cast<std::uint32_t>(size * 2));
    Put16le(out, 1);
    Put16le(out, static_cast<std::uint32_t>(bitsPerPixel));
    Put32le(out, 0);  // BI_RGB
    Put32le(out, static_cast<std::uint32_t>((colourRow + maskRow) * static_cast<std::size_t>(size)));
    Put32le(out, 0);
    Put32le(out, 0);
    Put32le(out, static_cast<std::uint32_t>(palette.size()));
    Put32le(out, 0);
    for (const Rgba& c : palette) out.insert(out.end(), {c.b, c.g, c.r, 0});

    for (int y = size - 1; y >= 0; --y) {
        Bytes row(colourRow, 0);
        for (int x = 0; x < size; ++x) {
            const Rgba& p = image.At(x, y);
            if (bitsPerPixel == 32) {
                // Straight (not premultiplied) alpha, as icons keep it.
                row[static_cast<std::size_t>(x) * 4 + 0] = p.b;
                row[static_cast<std::size_t>(x) * 4 + 1] = p.g;
                row[static_cast<std::size_t>(x) * 4 + 2] = p.r;
                row[static_cast<std::size_t>(x) * 4 + 3] = p.a;
                continue;
            }
            const std::uint8_t index = Drawn(p) ? Nearest(palette, p) : 0;
            if (bitsPerPixel == 8) {
                row[static_cast<std::size_t>(x)] = index;
            } else {
                row[static_cast<std::size_t>(x / 2)] |= static_cast<std::uint8_t>(x % 2 == 0 ? index << 4 : index);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(maskRow, 0);
        for (int x = 0; x < size; ++x) {
            if (!Drawn(image.At(x, y)))
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

struct IcoEntry {
    int size;
    int bitsPerPixel;
    Bytes data;
};

Bytes EncodeIco(const std::vector<IcoEntry>& entries) {
    Bytes out;
    Put16le(out, 0);
    Put16le(out, 1);  // icon
    Put16le(out, static_cast<std::uint32_t>(entries.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const IcoEntry& e : entries) {
        out.push_back(static_cast<std::uint8_t>(e.size >= 256 ? 0 : e.size));  // 0 means 256
        out.push_back(static_cast<std::uint8_t>(e.size >= 256 ? 0 : e.size));
        out.push_back(static_cast<std::uint8_t>(e.bitsPerPixel == 4 ? 16 : 0));  // colours, 0 for 8 bpp and up
        out.push_back(0);
        Put16le(out, 1);  // planes
        Put16le(out, static_cast<std::uint32_t>(e.bitsPerPixel));
        Put32le(out, static_cast<std::uint32_t>(e.data.size()));
        Put32le(out, offset);
        offset += static_cast<std::uint32_t>(e.data.size());
    }
    for (const IcoEntry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

bool WriteIfChanged(const std::filesystem::path& path, const Bytes& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const Bytes old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == content) return true;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen_icon OUTDIR\n";
        return 64;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::cerr << "gen_icon: cannot create " << dir << ": " << ec.message() << "\n";
        return 1;
    }

    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const auto path = dir / ("tolv-update-" + std::to_string(size) + ".png");
        if (!WriteIfChanged(path, EncodePng(Render(size)))) {
            std::cerr << "gen_icon: cannot write " << path << "\n";
            return 1;
        }
    }

    std::vector<IcoEntry> entries;
    entries.push_back({256, 32, EncodePng(Render(256))});
    for (const int bits : {32, 8, 4}) {
        for (const int size : {48, 32, 24, 16}) entries.push_back({size, bits, EncodeDib(Render(size), bits)});
    }
    const auto ico = dir / "Tolv_update.ico";
    if (!WriteIfChanged(ico, EncodeIco(entries))) {
        std::cerr << "gen_icon: cannot write " << ico << "\n";
        return 1;
    }
    return 0;
}
