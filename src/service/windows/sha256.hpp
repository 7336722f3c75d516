#pragma once

// SHA-256 on Windows, by CNG (bcrypt).

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

// Digests what `file` gives from its current position: at most `size` bytes (its size when it was opened), then one
// more read must find the end; a file that ends sooner is digested as read. Reads in pieces that are wiped
// afterwards. The error is that of a read, `longer_than_its_size()` when the file still delivers bytes after `size`,
// ERROR_OPERATION_ABORTED once `withdrawn` (when given) is set, or a fault when CNG fails (not about the file:
// memory, a broken system library). Each read is marked on `watch` when given.
Result<Sha256Digest> digest_file(HANDLE file, std::uint64_t size, const std::atomic<bool>* withdrawn,
                                 CallWatch* watch = nullptr);

// The error of a file that delivered a byte beyond its size at open. No read fails with it.
std::error_code longer_than_its_size();

}  // namespace quorvan::os
