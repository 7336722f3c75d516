#pragma once

// SHA-256 on Windows, by CNG (bcrypt).

#include <windows.h>

#include <atomic>

#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

// Digests what `file` gives from its current position to its end, reading it in pieces that are wiped afterwards.
// The error is that of a read, ERROR_OPERATION_ABORTED once `withdrawn` (when given) is set, or a fault when CNG
// fails (not about the file: memory, a broken system library).
Result<Sha256Digest> digest_file(HANDLE file, const std::atomic<bool>* withdrawn);

}  // namespace quorvan::os
