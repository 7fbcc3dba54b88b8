// 64-bit fingerprints of texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// The first 8 bytes of the SHA-256 digest of the bytes, read big-endian.
std::uint64_t sha256_prefix64(std::string_view bytes);

}  // namespace qv
