#pragma once

// SHA-256 on Linux, by OpenSSL's libcrypto.

#include <atomic>
#include <cstddef>
#include <functional>

#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

// Takes the bytes of one piece read; false once it wants no more.
using PieceSink = std::function<bool(const unsigned char*, std::size_t)>;

// Digests every byte of the regular file or copy `descriptor` from its start, by offset, so its position stays
// where it was. Each piece read is also handed to `also_read`, when given, in order, until it returns false.
// The error is that of a read, ECANCELED once `withdrawn` (when given) is set, ENOMEM when libcrypto has no memory
// for a computation, or a fault when libcrypto fails otherwise.
Result<Sha256Digest> digest_all(int descriptor, const PieceSink& also_read = {},
                                const std::atomic<bool>* withdrawn = nullptr);

}  // namespace quorvan::os
