#pragma once

// SHA-256 digest texts, as the service writes them, for the tests to compare with.

#include <openssl/evp.h>

#include <string>

#include "support/hex_text.hpp"

namespace quorvan::testing {

inline std::string sha256_text(const std::string& bytes) {
    unsigned char digest[32];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex({reinterpret_cast<const char*>(digest), sizeof digest});
}

}  // namespace quorvan::testing
