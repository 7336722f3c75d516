#pragma once

// The baseline the service's file digests are measured against: SHA-256 of a file through OpenSSL in a plain loop of
// 4096-byte reads, nothing else.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "hub/fatal_error.hpp"

inline std::array<std::uint8_t, 32> plain_sha256(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) quorvan::fatal_error("cannot open " + path);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(file, buffer.data(), buffer.size());
        if (count < 0) quorvan::fatal_error("cannot read " + path);
        if (count == 0) break;
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<std::uint8_t, 32> digest{};
    EVP_DigestFinal_ex(context, digest.data(), nullptr);
    EVP_MD_CTX_free(context);
    ::close(file);
    return digest;
}
