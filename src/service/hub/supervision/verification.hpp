#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
    bool busy = false;                // not read: too many files that cannot be the allowed one are read already
    std::string refusal;              // when refused; the digest in it is empty when the file could not be read, or
                                      // when not every local user could read it
    std::string digest;               // the file's digest as text (for the event); empty when it could not be read
    std::string unread_reason;        // why the file was not read, for the service's event; empty when it was read
    os::PinnedExecutable executable;  // when allowed: the verified bytes, to be launched as they are
    std::error_code run_error;        // when allowed: why its launch fails before it begins; empty when it may run

    // Withdrawn before its end: neither allowed nor refused, and not set aside as busy.
    bool abandoned() const { return !allowed && !busy && refusal.empty(); }
};

// What the thread that verifies lends the verification: the watch its calls into the file are marked on, and a way
// out of the threads that starts of the allowed program need.
class VerifyingThread {
public:
    // Marks each call into the file, so that a call that never returns can be answered for by another thread.
    virtual os::CallWatch& watch() = 0;
    // The open file cannot be the allowed program (its size is another): the thread leaves its place to starts of
    // files that may be, and goes on reading this one. False when too many such files are read already: the start
    // is then answered busy, unread.
    virtual bool set_aside() = 0;

protected:
    ~VerifyingThread() = default;
};

// Digests the file at `path` and allows it only if the digest is the built-in one. Why a file could not be
// read goes to the service's event only: the refusal shows an empty digest, whatever the reason, so that a client
// learns nothing of files it cannot name otherwise. A file larger than `max_file_bytes` when it is opened is not
// read at all; no more than its size at open is read. Reading stops once `withdrawn` is set. `thread`, when given,
// watches the calls and may set a file of another size than the allowed one aside (`start_thread_file_size`: the
// size that stays on the start thread, 0 for the allowed program's own).
Verification verify_executable(std::string_view path, std::uint64_t max_file_bytes,
                               const std::atomic<bool>* withdrawn = nullptr, VerifyingThread* thread = nullptr,
                               std::uint64_t start_thread_file_size = 0);

// The refusal of a start whose verification made a call into the file that has not returned after `waited`: as of a
// file that could not be read; the reason is for the service's event.
Verification unanswered_verification(std::chrono::milliseconds waited);

}  // namespace quorvan
