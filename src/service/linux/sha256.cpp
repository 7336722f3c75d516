#include "linux/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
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

// libcrypto missing, or failing on a computation it has memory for: not about the file, a broken installation.
enum class Sha256Fault { cannot_load = 1, cannot_start, update_failed, finish_failed };

class Sha256FaultCategory final : public FaultCategory {
public:
    const char* name() const noexcept override { return "libcrypto SHA-256"; }
    std::string message(int fault) const override {
        switch (static_cast<Sha256Fault>(fault)) {
            case Sha256Fault::cannot_load: return "libcrypto cannot be loaded";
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

#define QUORVAN_TEXT(x) #x
#define QUORVAN_LIBCRYPTO_SONAME(major) "libcrypto.so." QUORVAN_TEXT(major)

// libcrypto is loaded at the first digest rather than at exec: an idle service that has verified nothing holds none
// of its relocated pages (1.4 MiB resident, a third of the service's), and reaches readiness sooner. The functions
// are those of the <openssl/evp.h> the service was built with, from the library of the same major version.
struct Libcrypto {
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_DigestInit_ex) digest_init;
    decltype(&EVP_DigestUpdate) digest_update;
    decltype(&EVP_DigestFinal_ex) digest_final;
};

template <typename Function>
bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// The library, once loaded; null when it cannot be (it stays loaded for the life of the process).
const Libcrypto* libcrypto() {
    static const Libcrypto* const loaded = []() -> const Libcrypto* {
        void* const library = ::dlopen(QUORVAN_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto* const functions = new Libcrypto;
        if (find(library, "EVP_MD_CTX_new", functions->md_ctx_new) &&
            find(library, "EVP_MD_CTX_free", functions->md_ctx_free) &&
            find(library, "EVP_sha256", functions->sha256) &&
            find(library, "EVP_DigestInit_ex", functions->digest_init) &&
            find(library, "EVP_DigestUpdate", functions->digest_update) &&
            find(library, "EVP_DigestFinal_ex", functions->digest_final))
            return functions;
        delete functions;
        return nullptr;
    }();
    return loaded;
}

}  // namespace

Result<Sha256Digest> digest_all(int descriptor, const std::function<bool(const unsigned char*, std::size_t)>& also_read,
                                const std::atomic<bool>* withdrawn) {
    Result<Sha256Digest> result;
    const Libcrypto* const crypto = libcrypto();
    if (crypto == nullptr) return {fault(Sha256Fault::cannot_load)};
    std::vector<unsigned char> buffer(hash_piece);  // zero-filled: no stale memory is ever hashed by mistake
    const auto free_context = [crypto](EVP_MD_CTX* context) { crypto->md_ctx_free(context); };
    const std::unique_ptr<EVP_MD_CTX, decltype(free_context)> context(crypto->md_ctx_new(), free_context);
    if (!context) return {system_error(ENOMEM)};
    if (crypto->digest_init(context.get(), crypto->sha256(), nullptr) != 1) return {fault(Sha256Fault::cannot_start)};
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
        if (crypto->digest_update(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return {fault(Sha256Fault::update_failed)};
        if (handing_on) handing_on = also_read(buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    unsigned int length = 0;
    if (crypto->digest_final(context.get(), result.value.data(), &length) != 1 || length != result.value.size())
        return {fault(Sha256Fault::finish_failed)};
    return result;
}

}  // namespace quorvan::os
