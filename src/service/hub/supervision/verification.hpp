#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/supervision.hpp"

namespace quorvan {

// 64 lowercase hexadecimal characters, two per byte, high four bits first.
std::string digest_text(const std::array<std::uint8_t, 32>& digest);

// The built-in digest, as digest_text writes it.
std::string_view allowed_digest_text();

// "The SHA256 hash of the program requesting execution is: {digest}. The helper program only allows ..."
std::string refusal_text(std::string_view digest);

struct Verification {
    bool allowed = false;
    bool abandoned = false;           // withdrawn before its end: neither allowed nor refused
    std::string refusal;              // when refused; the digest in it is empty when the file could not be read
    std::string digest;               // the file's digest as text; empty when the file could not be read
    std::string unread_reason;        // why the file was not read, for the service's event; empty when it was read
    os::PinnedExecutable executable;  // when allowed: the verified bytes, to be launched as they are
};

// Digests the file at `path` and allows it only if the digest is the built-in one. Why a file could not be
// read goes to the service's event only: the refusal shows an empty digest, whatever the reason, so that a client
// learns nothing of files it cannot name otherwise. Reading stops once `withdrawn` is set.
Verification verify_executable(std::string_view path, const std::atomic<bool>* withdrawn = nullptr);

}  // namespace quorvan
