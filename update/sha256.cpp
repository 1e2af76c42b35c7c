/*
 * Spells a digest out as 64 hex characters.
 */
#include "update/sha256.h"

namespace tolv {

std::string HexText(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t b : digest) {
        // High half first: 0xA5 gives "a5", and 0x05 keeps its zero.
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

}  // namespace tolv
