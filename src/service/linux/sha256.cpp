#include "linux/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::os {

namespace {

// A regular file and its sealed copy are hashed through a buffer of this size: small enough to stay in the
// processor's cache, large enough that the 1 us of a pread() is small next to the 80 us of hashing what it
// delivered. (Hashing a mapping of the copy instead costs a first touch of every page, about 2.6 us each here.)
constexpr std::size_t hash_piece = 128 * 1024;

// libcrypto failing on a computation it has memory for: not about the file, a broken library.
enum class Sha256Fault { cannot_start = 1, update_failed, finish_failed };

class Sha256FaultCategory final : public FaultCategory {
public:
    const char* name() const noexcept override { return "libcrypto SHA-256"; }
    std::string message(int fault) const override {
        switch (static_cast<Sha256Fault>(fault)) {
            case Sha256Fault::cannot_start: return "libcrypto cannot start a SHA-256 computation";
            case Sha256Fault::update_failed: return "SHA-256 update failed";
            case Sha256Fault::finish_failed: return "SHA-256 finish failed";
        }
        return "SHA-256 failed";
    }
};

std::error_code fault(Sha256Fault which) {
    static const Sha256FaultCategory category;
    return {static_cast<int>(which), category};
}

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<Sha256Digest> digest_all(int descriptor, const std::function<bool(const unsigned char*, std::size_t)>& also_read,
                                const std::atomic<bool>* withdrawn) {
    Result<Sha256Digest> result;
    std::vector<unsigned char> buffer(hash_piece);  // zero-filled: no stale memory is ever hashed by mistake
    const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    if (!context) return {system_error(ENOMEM)};
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {fault(Sha256Fault::cannot_start)};
    bool handing_on = static_cast<bool>(also_read);
    off_t offset = 0;
    for (;;) {
        if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return {system_error(ECANCELED)};
        const ssize_t got = ::pread(descriptor, buffer.data(), hash_piece, offset);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return {last_system_error()};
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return {fault(Sha256Fault::update_failed)};
        if (handing_on) handing_on = also_read(buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), result.value.data(), &length) != 1 || length != result.value.size())
        return {fault(Sha256Fault::finish_failed)};
    return result;
}

}  // namespace quorvan::os
