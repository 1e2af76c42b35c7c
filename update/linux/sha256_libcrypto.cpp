// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "update/sha256.h"

namespace tolv {

// One call does the whole hash, so no return path has a context to free.
std::optional<Sha256Digest> Sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; the length written must also be 32.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tolv
