#include "device/linux/sysfs_text.h"

#include "device/device_text.h"

#include <string>
#include <string_view>

namespace tolv::hidraw {
namespace {

// The width is exact, so a short or overlong field is refused, not padded or cut. The callers pass
// at most 8 digits, which just fill the 32 bits.
std::optional<std::uint32_t> ParseHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        int d = 0;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

}  // namespace

std::optional<HidId> ParseUevent(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::string_view kKey = "HID_ID=";
    // Line by line, in place: every node the listing meets is parsed, most
    // of them another maker's.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        const std::string_view id = line.substr(kKey.size());
        // BBBB:VVVVVVVV:PPPPPPPP
        if (id.size() != 22 || id[4] != ':' || id[13] != ':') return std::nullopt;
        const auto bus = ParseHex(id.substr(0, 4), 4);
        const auto vendor = ParseHex(id.substr(5, 8), 8);
        const auto product = ParseHex(id.substr(14, 8), 8);
        if (!bus || !vendor || !product) return std::nullopt;
        return HidId{static_cast<std::uint16_t>(*vendor & 0xFFFF), static_cast<std::uint16_t>(*product & 0xFFFF),
                     static_cast<std::uint16_t>(*bus)};
    }
    return std::nullopt;
}

std::string ParseUeventUniq(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::string_view kKey = "HID_UNIQ=";
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        const std::string_view line(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
        if (line.compare(0, kKey.size(), kKey) == 0) return EscapeDeviceText(line.substr(kKey.size()));
        start = end + 1;
    }
    return {};
}

bool IsUsbPortPath(std::string_view name) {
    // BUS-PORT(.PORT)*, all decimal.
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    // True while the last character seen was a digit, so a separator needs a number before it and
    // the name must end in one: "1-2.4" passes, "1--2" and "1-2." fail.
    bool digitBefore = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
            continue;
        }
        const bool separator = i == dash || (i > dash && c == '.');
        if (!separator || !digitBefore) return false;
        digitBefore = false;
    }
    return digitBefore;
}

std::optional<std::uint16_t> ParseBcd(const std::vector<std::uint8_t>& bytes) {
    // The trailing newline has to go first, since ParseHex counts every character: "0137\n"
    // becomes 0x0137.
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const auto value = ParseHex(text, 4);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace tolv::hidraw
