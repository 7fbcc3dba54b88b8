/*
 * Condenses any byte string to a 64-bit number, taken from the front of its SHA-256 digest, and
 * throws when OpenSSL yields no digest.
 */
#include "text/fingerprint.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv {

std::uint64_t sha256_prefix64(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 8)
        throw std::runtime_error("SHA-256 digest unavailable");
    std::uint64_t v = 0;
    // Byte 0 becomes the most significant byte of the result.
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
    return v;
}

}  // namespace qv
