// Hashing and pinning on Linux: the allowed executable is copied into a sealed memfd, and the child runs that copy,
// so the bytes that run are the bytes that were hashed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "linux/descriptor.hpp"
#include "linux/sha256.hpp"
#include "os/supervision.hpp"
#include "os/system_error.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3; older headers lack it
#endif

namespace quorvan::os {

namespace {

// sendfile moves the file into the copy in steps of this size; fewer steps only save system calls.
constexpr std::size_t copy_step = std::size_t{1} << 20;

// A file up to this size is copied while it is hashed, so that the allowed program is read and hashed once. A larger
// one is copied only once its digest matched and then hashed again: a refused file never costs more memory than this.
constexpr off_t copy_while_hashing_limit = 4 << 20;

constexpr unsigned int all_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd that may be executed even where vm.memfd_noexec defaults new memfds to non-executable. It is named
// after the file, so that the child's /proc/<pid>/exe and process name say which program it is.
int create_executable_memfd(std::string_view path) {
    constexpr std::size_t longest_name = 249;  // MFD_NAME_MAX_LEN
    const std::string name(path.substr(path.rfind('/') + 1).substr(0, longest_name));
    constexpr unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    const int memfd = ::memfd_create(name.c_str(), flags | MFD_EXEC);
    // A kernel older than 6.3 refuses the unknown MFD_EXEC, and its memfds are executable anyway.
    if (memfd < 0 && errno == EINVAL) return ::memfd_create(name.c_str(), flags);
    return memfd;
}

// Writes all of `bytes` to `descriptor`.
std::error_code write_all(int descriptor, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return last_system_error();
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Copies the whole of `file` from its current position into `copy`.
std::error_code copy_file(int file, int copy) {
    for (;;) {
        const ssize_t sent = ::sendfile(copy, file, nullptr, copy_step);
        if (sent == 0) return {};
        if (sent < 0 && errno != EINTR) return last_system_error();
    }
}

}  // namespace

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn) {
    HashedExecutable result;
    const auto failed = [&result](std::error_code error) {
        result.error = error;
        result.abandoned = error == std::errc::operation_canceled;
        return std::move(result);
    };
    // The C string would end at the NUL and name another file.
    if (path.find('\0') != std::string_view::npos) return failed(system_error(EINVAL));
    const std::string c_path(path);
    // The open itself must not wait (a FIFO with no writer) nor make a terminal the service's own.
    UniqueDescriptor file(::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return failed(last_system_error());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return failed(last_system_error());
    // Only a regular file can be a program. Anything else (a device that never ends, a FIFO, a socket, a
    // directory) counts as a file that cannot be opened, and nothing of it is read.
    if (!S_ISREG(status.st_mode)) return failed(system_error(S_ISDIR(status.st_mode) ? EISDIR : EACCES));
    // The bytes hashed are the bytes written to the copy, from the same buffer; sealed, nothing can change them.
    if (status.st_size <= copy_while_hashing_limit) {
        UniqueDescriptor copy(create_executable_memfd(path));
        bool copied = copy.valid();
        std::size_t copied_bytes = 0;
        // A file that grows while it is read stops being copied at the limit.
        const auto copy_piece = [&](const unsigned char* bytes, std::size_t size) {
            copied_bytes += size;
            copied = copied_bytes <= static_cast<std::size_t>(copy_while_hashing_limit) &&
                     !write_all(copy.get(), bytes, size);
            return copied;
        };
        const Result<Sha256Digest> digest =
            digest_all(file.get(), copied ? PieceSink(copy_piece) : PieceSink(), withdrawn);
        if (digest.error) return failed(digest.error);
        result.digest = digest.value;
        if (result.digest != pin_when) return result;
        if (copied && ::fcntl(copy.get(), F_ADD_SEALS, all_seals) == 0) {
            result.pinned = PinnedExecutable(copy.release());
            return result;
        }
    } else {
        // Any other file is just read, however large it is.
        const Result<Sha256Digest> digest = digest_all(file.get(), {}, withdrawn);
        if (digest.error) return failed(digest.error);
        result.digest = digest.value;
        if (result.digest != pin_when) return result;
    }
    // The allowed program, too large to have been copied while hashed (or the copy failed): copied now, sealed, and
    // hashed again.
    UniqueDescriptor copy(create_executable_memfd(path));
    if (!copy.valid()) return failed(last_system_error());
    if (const std::error_code error = copy_file(file.get(), copy.get())) return failed(error);
    file.reset();
    // Sealed before hashing again, so the digest is of bytes that nobody, through any descriptor, can change any
    // more. If the file changed since it was read, this digest is the one that decides.
    if (::fcntl(copy.get(), F_ADD_SEALS, all_seals) != 0) return failed(last_system_error());
    const Result<Sha256Digest> digest = digest_all(copy.get());
    if (digest.error) return failed(digest.error);
    result.digest = digest.value;
    result.pinned = PinnedExecutable(copy.release());
    return result;
}

}  // namespace quorvan::os
