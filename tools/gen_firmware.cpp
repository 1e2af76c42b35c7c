// Makes the placeholder firmware images: byte strings of the sizes the real
// images have, filled from a fixed pseudo-random sequence per image so that a
// block sent at the wrong offset, or a byte dropped, shows up as a mismatch.
// Writes one image_<ID>.bin per image; the build records their digests and
// carries them (cmake/firmware.cmake). Same input, same output, on every
// machine.
//
// usage: gen_firmware OUTDIR ID:SIZE...

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct ImageSpec {
    int id;
    std::size_t size;
};

// "142:5964"
bool ParseImage(const std::string& text, ImageSpec& spec) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    try {
        std::size_t used = 0;
        spec.id = std::stoi(text.substr(0, colon), &used);
        if (used != colon || spec.id <= 0) return false;
        const std::string size = text.substr(colon + 1);
        spec.size = std::stoul(size, &used);
        return used == size.size() && spec.size > 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::uint8_t> MakeImage(const ImageSpec& spec) {
    std::vector<std::uint8_t> bytes(spec.size);
    std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(spec.id) * 2654435761u;
    for (auto& b : bytes) {
        // xorshift32
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

bool WriteIfChanged(const std::filesystem::path& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == content) return true;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: gen_firmware OUTDIR ID:SIZE...\n";
        return 64;
    }
    const std::filesystem::path outdir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(outdir, ec);
    if (ec) {
        std::cerr << "gen_firmware: cannot create " << outdir << ": " << ec.message() << "\n";
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        ImageSpec spec{};
        if (!ParseImage(argv[i], spec)) {
            std::cerr << "gen_firmware: '" << argv[i] << "' is no ID:SIZE\n";
            return 64;
        }
        const std::vector<std::uint8_t> bytes = MakeImage(spec);
        const std::string name = "image_" + std::to_string(spec.id) + ".bin";
        if (!WriteIfChanged(outdir / name, std::string(bytes.begin(), bytes.end()))) {
            std::cerr << "gen_firmware: cannot write " << name << "\n";
            return 1;
        }
    }
    return 0;
}
