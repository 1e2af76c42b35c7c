// SHA-256 through the system's CNG (bcrypt.dll), in the calls Windows 7
// already has.
#include <windows.h>
// bcrypt.h needs the Windows types first.
#include <bcrypt.h>

#include <algorithm>

#include "update/sha256.h"

namespace tolv {

std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    Sha256Digest digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Without a buffer of ours CNG keeps the hash object itself.
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData counts in ULONG: feed larger spans in pieces.
    for (std::size_t at = 0; ok && at < bytes.size();) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        // CNG only reads the input; its signature is not const.
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), piece, 0));
        at += piece;
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return std::nullopt;
    return digest;
}

}  // namespace tolv
