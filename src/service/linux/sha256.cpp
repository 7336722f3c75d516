#include "linux/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "hub/fatal_error.hpp"

namespace quorvan::os {

namespace {

// A regular file and its sealed copy are hashed through a buffer of this size: small enough to stay in the
// processor's cache, large enough that the 1 us of a pread() is small next to the 80 us of hashing what it
// delivered. (Hashing a mapping of the copy instead costs a first touch of every page, about 2.6 us each here.)
constexpr std::size_t hash_piece = 128 * 1024;

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_) fatal_error("fatal error: out of memory for a SHA-256 context");
        if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            fatal_error("fatal error: libcrypto cannot start a SHA-256 computation");
    }

    void add(const unsigned char* bytes, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), bytes, size) != 1) fatal_error("fatal error: SHA-256 update failed");
    }

    Sha256Digest finish() {
        Sha256Digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
            fatal_error("fatal error: SHA-256 finish failed");
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

int digest_all(int descriptor, Sha256Digest& digest,
               const std::function<bool(const unsigned char*, std::size_t)>& also_read,
               const std::atomic<bool>* withdrawn) {
    std::vector<unsigned char> buffer(hash_piece);  // zero-filled: no stale memory is ever hashed by mistake
    Sha256 sha;
    bool handing_on = static_cast<bool>(also_read);
    off_t offset = 0;
    for (;;) {
        if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return ECANCELED;
        const ssize_t got = ::pread(descriptor, buffer.data(), hash_piece, offset);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        sha.add(buffer.data(), static_cast<std::size_t>(got));
        if (handing_on) handing_on = also_read(buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    digest = sha.finish();
    return 0;
}

}  // namespace quorvan::os
