#include "hub/supervision/verification.hpp"

#include "allowed_digest.hpp"
#include "hub/fatal_error.hpp"
#include "os/system_error.hpp"

namespace quorvan {

std::string digest_text(const std::array<std::uint8_t, 32>& digest) {
    static constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        text.push_back(hex_digits[byte >> 4]);
        text.push_back(hex_digits[byte & 0x0f]);
    }
    return text;
}

std::string_view allowed_digest_text() { return AllowedDigest; }

std::string refusal_text(std::string_view digest) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += digest;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += AllowedDigest;
    text += ".";
    return text;
}

namespace {

// AllowedDigest as bytes, the form in which the platform layer compares digests.
constexpr os::Sha256Digest allowed_digest_bytes() {
    constexpr auto nibble = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; };
    os::Sha256Digest bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(nibble(AllowedDigest[2 * i]) << 4 | nibble(AllowedDigest[2 * i + 1]));
    return bytes;
}

}  // namespace

Verification verify_executable(std::string_view path, const std::atomic<bool>* withdrawn) {
    static constexpr os::Sha256Digest allowed = allowed_digest_bytes();
    os::HashedExecutable hashed = os::hash_executable(path, allowed, withdrawn);
    if (hashed.abandoned) return {false, true, {}, {}, {}, {}};
    if (os::is_fault(hashed.error)) fatal_error("fatal error: " + hashed.error.message());
    if (hashed.error) {
        std::string reason =
            hashed.refusal_reason.empty() ? os::os_error_text(hashed.error) : std::string(hashed.refusal_reason);
        return {false, false, refusal_text(""), {}, std::move(reason), {}};
    }
    std::string digest = digest_text(hashed.digest);
    if (digest != AllowedDigest) return {false, false, refusal_text(digest), std::move(digest), {}, {}};
    return {true, false, {}, std::move(digest), {}, std::move(hashed.pinned)};
}

}  // namespace quorvan
