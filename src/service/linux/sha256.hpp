#pragma once

// SHA-256 on Linux, by OpenSSL's libcrypto.

#include "os/supervision.hpp"

namespace quorvan::os {

// Digests every byte of the regular file or copy `descriptor` from its start, by offset, so its position stays
// where it was. Returns 0 or the error of a read.
int digest_all(int descriptor, Sha256Digest& digest);

}  // namespace quorvan::os
