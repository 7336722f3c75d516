#include "linux/sha256.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace quorvan::os {

namespace {

// A small file is read and hashed in turn through a buffer of this size: small enough to stay in the processor's
// cache, large enough that the 1 us of a pread() is small next to the 80 us of hashing what it delivered. (Hashing a
// mapping of the copy instead costs a first touch of every page, about 2.6 us each here.)
constexpr std::size_t hash_piece = 128 * 1024;

// From this size on, a second thread reads the file while this one hashes it: copying out of the page cache costs
// about a tenth of the hashing, and a reader of its own takes that off the hashing thread. Below it, making the
// thread would cost more than it saves.
constexpr std::uint64_t read_ahead_from = std::uint64_t{8} << 20;

// The reader runs this far ahead, in pieces this large: one hand-over per megabyte keeps the waking of the other
// thread out of the time, and two pieces let one be read while the other is hashed.
constexpr std::size_t ahead_piece = std::size_t{1} << 20;
constexpr std::size_t ahead_pieces = 2;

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

// One digest in progress: each piece is hashed, then handed on while the receiver wants more.
class Digesting {
public:
    Digesting(const Libcrypto& crypto, EVP_MD_CTX* context, const PieceSink& also_read)
        : crypto_(crypto), context_(context), also_read_(also_read), handing_on_(static_cast<bool>(also_read)) {}

    // False when libcrypto fails.
    bool take(const unsigned char* bytes, std::size_t size) {
        if (crypto_.digest_update(context_, bytes, size) != 1) return false;
        if (handing_on_) handing_on_ = also_read_(bytes, size);
        return true;
    }

private:
    const Libcrypto& crypto_;
    EVP_MD_CTX* const context_;
    const PieceSink& also_read_;
    bool handing_on_;
};

bool is_withdrawn(const std::atomic<bool>* withdrawn) {
    return withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed);
}

// The thread's buffer for reading in turn, kept for its next digest: the service maps every block from 128 KiB up on
// its own, so a buffer per digest was mapped, faulted in page by page and unmapped on every start. Zero-filled once,
// so that no stale memory of the heap is ever hashed by mistake.
unsigned char* piece_buffer() {
    thread_local const std::unique_ptr<unsigned char[]> buffer = std::make_unique<unsigned char[]>(hash_piece);
    return buffer.get();
}

// Where reading stands against the size the file had when it was opened: pieces are asked for up to that size, then
// one byte more, which must find the end.
class Bounded {
public:
    explicit Bounded(std::uint64_t size) : size_(size) {}
    // How much to ask for next: the rest up to the size, at most `piece`; 1 (the probe) once the size is read.
    std::size_t next(std::size_t piece) const {
        const std::uint64_t left = size_ - offset_;
        return left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    }
    off_t offset() const { return static_cast<off_t>(offset_); }
    // Whether `got` bytes read at the probe are more than the file's size: the file is refused then.
    bool beyond_size(std::size_t got) const { return got > 0 && offset_ == size_; }
    void advance(std::size_t got) { offset_ += got; }

private:
    const std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

// EFBIG is never a read's error: pread reports a position past the limits as EOVERFLOW or EINVAL.
constexpr int longer_errno = EFBIG;

// One pread, marked on the watch.
ssize_t watched_pread(int descriptor, unsigned char* buffer, std::size_t size, off_t offset, CallWatch* watch) {
    const WatchedCall call(watch);
    return ::pread(descriptor, buffer, size, offset);
}

// Reads the file piece by piece and hashes each piece once read.
std::error_code read_in_turn(int descriptor, std::uint64_t size, Digesting& digesting,
                             const std::atomic<bool>* withdrawn, CallWatch* watch) {
    unsigned char* const buffer = piece_buffer();
    Bounded bounded(size);
    for (;;) {
        if (is_withdrawn(withdrawn)) return system_error(ECANCELED);
        const ssize_t got = watched_pread(descriptor, buffer, bounded.next(hash_piece), bounded.offset(), watch);
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_system_error();
        }
        if (bounded.beyond_size(static_cast<std::size_t>(got))) return system_error(longer_errno);
        if (!digesting.take(buffer, static_cast<std::size_t>(got))) return fault(Sha256Fault::update_failed);
        bounded.advance(static_cast<std::size_t>(got));
    }
}

// The pieces a reader thread has read and the hashing thread has not yet released, in a ring of `ahead_pieces`.
struct PiecesAhead {
    unsigned char* piece(std::uint64_t number) const { return buffers + (number % ahead_pieces) * ahead_piece; }

    unsigned char* buffers = nullptr;
    std::mutex mutex;
    std::condition_variable changed;  // read, released or stop; only the two threads wait on it
    ssize_t got[ahead_pieces] = {};   // the byte count of each read piece, or the negated errno of its read
    std::uint64_t read = 0;           // pieces read; the last one read may be the end (0) or a failure
    std::uint64_t released = 0;       // pieces hashed, whose buffers may be read into again
    bool stop = false;                // the hashing thread wants no more
};

// The reader thread: reads each piece into a free buffer, until the end, a failed read, a byte beyond the size or a
// stop. A byte beyond the size is handed over as the read's failure with `longer_errno`.
void read_ahead_of_hashing(int descriptor, std::uint64_t size, PiecesAhead& ahead, CallWatch* watch) {
    Bounded bounded(size);
    for (std::uint64_t number = 0;; ++number) {
        {
            std::unique_lock lock(ahead.mutex);
            ahead.changed.wait(lock, [&] { return ahead.stop || number - ahead.released < ahead_pieces; });
            if (ahead.stop) return;
        }
        ssize_t got = 0;
        while ((got = watched_pread(descriptor, ahead.piece(number), bounded.next(ahead_piece), bounded.offset(),
                                    watch)) < 0 &&
               errno == EINTR) {
        }
        ssize_t outcome = got < 0 ? -errno : got;
        if (got > 0 && bounded.beyond_size(static_cast<std::size_t>(got))) outcome = -longer_errno;
        {
            const std::lock_guard lock(ahead.mutex);
            ahead.got[number % ahead_pieces] = outcome;
            ahead.read = number + 1;
        }
        ahead.changed.notify_all();
        if (outcome <= 0) return;
        bounded.advance(static_cast<std::size_t>(got));
    }
}

// The ring's buffers are one huge page where the kernel has them: mapping, faulting in and unmapping 512 small
// pages cost about 1 ms here, a huge page 60 us. Fresh zero pages, so that no stale memory is ever hashed by
// mistake; unmapped with the digest, so that a large file leaves no memory behind.
constexpr std::size_t ahead_buffers_size = ahead_pieces * ahead_piece;
constexpr std::size_t huge_page = std::size_t{2} << 20;
static_assert(ahead_buffers_size == huge_page);

struct BuffersRelease {
    void operator()(void* buffers) const { ::munmap(buffers, ahead_buffers_size); }
};

// Null when there is no memory for them.
void* map_ahead_buffers() {
    // Twice the size, so that an aligned huge page lies inside; the rest is given back at once.
    const std::size_t reserved = 2 * ahead_buffers_size;
    void* const mapped = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = aligned + ahead_buffers_size;
    if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
    // Without transparent huge pages (or with them disabled) the buffers are small pages, just slower to get.
    ::madvise(reinterpret_cast<void*>(aligned), ahead_buffers_size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// Hashes the pieces that a thread of its own reads ahead. Nothing when that thread or its buffers cannot be had:
// the caller then reads in turn.
std::optional<std::error_code> read_ahead(int descriptor, std::uint64_t size, Digesting& digesting,
                                          const std::atomic<bool>* withdrawn, CallWatch* watch) {
    const std::unique_ptr<void, BuffersRelease> buffers(map_ahead_buffers());
    if (!buffers) return std::nullopt;
    PiecesAhead ahead;
    ahead.buffers = static_cast<unsigned char*>(buffers.get());
    std::thread reader;
    try {
        reader = std::thread(read_ahead_of_hashing, descriptor, size, std::ref(ahead), watch);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto finished = [&](std::error_code error) {
        {
            const std::lock_guard lock(ahead.mutex);
            ahead.stop = true;
        }
        ahead.changed.notify_all();
        reader.join();
        return error;
    };
    for (std::uint64_t number = 0;; ++number) {
        if (is_withdrawn(withdrawn)) return finished(system_error(ECANCELED));
        ssize_t got = 0;
        {
            std::unique_lock lock(ahead.mutex);
            ahead.changed.wait(lock, [&] { return ahead.read > number; });
            got = ahead.got[number % ahead_pieces];
        }
        if (got == 0) return finished({});
        if (got < 0) return finished(system_error(static_cast<int>(-got)));
        if (!digesting.take(ahead.piece(number), static_cast<std::size_t>(got)))
            return finished(fault(Sha256Fault::update_failed));
        {
            const std::lock_guard lock(ahead.mutex);
            ahead.released = number + 1;
        }
        ahead.changed.notify_all();
    }
}

}  // namespace

std::error_code longer_than_its_size() { return system_error(longer_errno); }

Result<Sha256Digest> digest_all(int descriptor, std::uint64_t size, const PieceSink& also_read,
                                const std::atomic<bool>* withdrawn, CallWatch* watch) {
    Result<Sha256Digest> result;
    const Libcrypto* const crypto = libcrypto();
    if (crypto == nullptr) return {fault(Sha256Fault::cannot_load)};
    const auto free_context = [crypto](EVP_MD_CTX* context) { crypto->md_ctx_free(context); };
    const std::unique_ptr<EVP_MD_CTX, decltype(free_context)> context(crypto->md_ctx_new(), free_context);
    if (!context) return {system_error(ENOMEM)};
    if (crypto->digest_init(context.get(), crypto->sha256(), nullptr) != 1) return {fault(Sha256Fault::cannot_start)};
    Digesting digesting(*crypto, context.get(), also_read);
    std::optional<std::error_code> error;
    if (size >= read_ahead_from) {
        // Doubles the kernel's read-ahead for a file not yet in the page cache; the position is not touched.
        ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        error = read_ahead(descriptor, size, digesting, withdrawn, watch);
    }
    if (!error) error = read_in_turn(descriptor, size, digesting, withdrawn, watch);
    if (*error) return {*error};
    unsigned int length = 0;
    if (crypto->digest_final(context.get(), result.value.data(), &length) != 1 || length != result.value.size())
        return {fault(Sha256Fault::finish_failed)};
    return result;
}

}  // namespace quorvan::os
