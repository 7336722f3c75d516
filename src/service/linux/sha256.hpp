#pragma once

// SHA-256 on Linux, by OpenSSL's libcrypto.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

// Takes the bytes of one piece read; false once it wants no more.
using PieceSink = std::function<bool(const unsigned char*, std::size_t)>;

// Digests the regular file or copy `descriptor` from its start, by offset, so its position stays where it was: at
// most `size` bytes (its size when it was opened), then one more read must find the end. A file that ends sooner is
// digested as read. Each piece read is also handed to `also_read`, when given, in order, until it returns false.
// The error is that of a read, `longer_than_its_size()` when the file still delivers bytes after `size`, ECANCELED
// once `withdrawn` (when given) is set, ENOMEM when libcrypto has no memory for a computation, or a fault when
// libcrypto fails otherwise. Each read is marked on `watch` when given.
Result<Sha256Digest> digest_all(int descriptor, std::uint64_t size, const PieceSink& also_read = {},
                                const std::atomic<bool>* withdrawn = nullptr, CallWatch* watch = nullptr);

// The error of a file that delivered a byte beyond its size at open. No read fails with it.
std::error_code longer_than_its_size();

}  // namespace quorvan::os
