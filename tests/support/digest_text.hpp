#pragma once

// Lowercase hexadecimal and SHA-256 digest texts, as the service writes them, for the tests to compare with.

#include <openssl/evp.h>

#include <string>

namespace quorvan::testing {

inline std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

inline std::string sha256_text(const std::string& bytes) {
    unsigned char digest[32];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return hex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace quorvan::testing
