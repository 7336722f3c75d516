#include "hub/supervision/verification.hpp"

#include <string>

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
    // Holds for lowercase digits only: "a9" gives 10 and 9, joined as 0xa9.
    constexpr auto nibble = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; };
    os::Sha256Digest bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(nibble(AllowedDigest[2 * i]) << 4 | nibble(AllowedDigest[2 * i + 1]));
    return bytes;
}

}  // namespace

namespace {

Verification unread(std::string reason) { return {false, false, refusal_text(""), {}, std::move(reason), {}, {}}; }

Verification unread(const std::error_code& error, std::string_view refusal_reason) {
    return unread(refusal_reason.empty() ? os::os_error_text(error) : std::string(refusal_reason));
}

}  // namespace

Verification verify_executable(std::string_view path, std::uint64_t max_file_bytes, const std::atomic<bool>* withdrawn,
                               VerifyingThread* thread, std::uint64_t start_thread_file_size) {
    static constexpr os::Sha256Digest allowed = allowed_digest_bytes();
    os::CallWatch* const watch = thread != nullptr ? &thread->watch() : nullptr;
    os::OpenedExecutable opened = os::open_executable(path, watch);
    if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return {};
    if (os::is_fault(opened.error)) fatal_error("fatal error: " + opened.error.message());
    if (opened.error) return unread(opened.error, opened.refusal_reason);
    // Reading it would take longer than any program the service launches, for a file that can only be refused.
    if (opened.size > max_file_bytes)
        return unread("the file is " + std::to_string(opened.size) + " bytes, more than the " +
                      std::to_string(max_file_bytes) + " bytes a start reads");
    const std::uint64_t may_be_allowed = start_thread_file_size != 0 ? start_thread_file_size : AllowedSize;
    if (opened.size != may_be_allowed && thread != nullptr && !thread->set_aside())
        return {false, true, {}, {}, {}, {}, {}};
    os::HashedExecutable hashed = os::hash_opened_executable(std::move(opened), allowed, withdrawn, watch);
    if (hashed.abandoned) return {};
    if (os::is_fault(hashed.error)) fatal_error("fatal error: " + hashed.error.message());
    if (hashed.error) return unread(hashed.error, hashed.refusal_reason);
    std::string digest = digest_text(hashed.digest);
    // The refusal shows the digest only of a file its asker could read anyway: a digest of a short secret is the
    // secret. The event, for the administrator, keeps it either way.
    if (digest != AllowedDigest)
        return {false, false, refusal_text(hashed.readable_by_everyone ? digest : ""), std::move(digest), {}, {}, {}};
    return {true, false, {}, std::move(digest), {}, std::move(hashed.pinned), hashed.run_error};
}

Verification unanswered_verification(std::chrono::milliseconds waited) {
    return unread("a call into the file (open, size, access check or read) did not return within " +
                  std::to_string(waited.count()) + " ms; the filesystem does not answer");
}

}  // namespace quorvan
