// Hashing and pinning on Linux: the allowed executable is copied into a sealed memfd, and the child runs that copy,
// so the bytes that run are the bytes that were hashed; one in a protected folder runs in place, since nobody but the
// system and the service's account can change it.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// Copies the first `size` bytes of `file` into `copy`; fewer when the file has shrunk since (the digest of the sealed
// copy then decides). Never more: a file that grows while it is copied must not grow the copy.
std::error_code copy_file(int file, int copy, std::uint64_t size, CallWatch* watch) {
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(copy_step, size - static_cast<std::uint64_t>(offset)));
        const WatchedCall call(watch);
        const ssize_t sent = ::sendfile(copy, file, &offset, step);
        if (sent == 0) return {};
        if (sent < 0 && errno != EINTR) return last_system_error();
    }
    return {};
}

HashedExecutable failure(std::error_code error, std::string_view reason = {}) {
    HashedExecutable result;
    result.error = error;
    result.refusal_reason = reason;
    result.abandoned = error == std::errc::operation_canceled;
    return result;
}

// A digest's failure: a byte beyond the size is the service's own reason to refuse the file.
HashedExecutable digest_failure(std::error_code error) {
    return failure(error, error == longer_than_its_size() ? longer_than_its_size_reason : std::string_view());
}

struct Standing {
    bool readable_by_everyone = false;
    bool in_protected_folder = false;
};

// Root and the service's own account are the only ones the service trusts to change what it runs.
bool owned_by_the_system_or_service(const struct stat& status) {
    return status.st_uid == 0 || status.st_uid == ::geteuid();
}

// No write bit for the group or others. An ACL that grants a named user write shows in the group bits (its mask).
// A sticky folder counts as writable too: others may still add entries to it, and `$ORIGIN/../lib` may lead there.
bool writable_only_by_owner(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Whether every local user has `permission` (the read bits, or the search bits) on a file of this mode: the owner
// and the members of its group are judged by their own bits, not by the others', so all three must allow it.
bool granted_to_every_user(mode_t mode, mode_t permission) { return (mode & permission) == permission; }

// Whether an access list may deny some users what the mode bits grant them. Only its presence is judged: a file
// with one counts as not open to every user. A filesystem without access lists has none.
bool has_access_list(int file) { return ::fgetxattr(file, "system.posix_acl_access", nullptr, 0) >= 0; }
bool has_access_list(const char* folder) { return ::lgetxattr(folder, "system.posix_acl_access", nullptr, 0) >= 0; }

// Judges the open file by its resolved path (the kernel's name of the open file, with no link left in it), and every
// folder on that path up to `/`. A file that the path no longer names (renamed, deleted since its open) is neither.
Standing standing_of(int file, const struct stat& status) {
    const std::string link = "/proc/self/fd/" + std::to_string(file);
    std::string resolved(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), resolved.data(), resolved.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= resolved.size() || resolved[0] != '/') return {};
    resolved.resize(static_cast<std::size_t>(length));
    struct stat named {};
    if (::lstat(resolved.c_str(), &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino)
        return {};
    bool readable = granted_to_every_user(status.st_mode, S_IRUSR | S_IRGRP | S_IROTH) && !has_access_list(file);
    bool protected_folder = owned_by_the_system_or_service(status) && writable_only_by_owner(status);
    // A FUSE daemon, which any user may run, can claim any owner and serve other bytes at the exec than at the read.
    struct statfs filesystem {};
    if (::fstatfs(file, &filesystem) != 0 || filesystem.f_type == FUSE_SUPER_MAGIC) protected_folder = false;
    std::string folder = std::move(resolved);
    while (readable || protected_folder) {
        const std::size_t slash = folder.rfind('/');
        folder.resize(slash == 0 ? 1 : slash);
        struct stat status_of_folder {};
        if (::lstat(folder.c_str(), &status_of_folder) != 0 || !S_ISDIR(status_of_folder.st_mode)) return {};
        readable = readable && granted_to_every_user(status_of_folder.st_mode, S_IXUSR | S_IXGRP | S_IXOTH) &&
                   !has_access_list(folder.c_str());
        protected_folder = protected_folder && owned_by_the_system_or_service(status_of_folder) &&
                           writable_only_by_owner(status_of_folder);
        if (folder == "/") break;
    }
    return {readable, protected_folder};
}

}  // namespace

OpenedExecutable open_executable(std::string_view path, CallWatch* watch) {
    OpenedExecutable opened;
    const auto failed = [&opened](std::error_code error) {
        opened.error = error;
        opened.file = PinnedExecutable();
        return std::move(opened);
    };
    // The C string would end at the NUL and name another file.
    if (path.find('\0') != std::string_view::npos) return failed(system_error(EINVAL));
    const std::string c_path(path);
    {
        // The open itself must not wait (a FIFO with no writer) nor make a terminal the service's own.
        const WatchedCall call(watch);
        opened.file = PinnedExecutable(::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (opened.file.handle() < 0) {
        opened.file = PinnedExecutable(no_handle);
        return failed(last_system_error());
    }
    struct stat status {};
    {
        const WatchedCall call(watch);
        if (::fstat(static_cast<int>(opened.file.handle()), &status) != 0) return failed(last_system_error());
    }
    // Only a regular file can be a program. Anything else (a device that never ends, a FIFO, a socket, a
    // directory) counts as a file that cannot be opened, and nothing of it is read.
    if (!S_ISREG(status.st_mode)) return failed(system_error(S_ISDIR(status.st_mode) ? EISDIR : EACCES));
    opened.size = static_cast<std::uint64_t>(status.st_size);
    opened.path = c_path;
    {
        const WatchedCall call(watch);
        // As the launch by path would judge it; the launch itself runs the pinned bytes, which are always runnable.
        if (::faccessat(static_cast<int>(opened.file.handle()), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
            opened.run_error = last_system_error();
    }
    {
        const WatchedCall call(watch);
        const Standing standing = standing_of(static_cast<int>(opened.file.handle()), status);
        opened.readable_by_everyone = standing.readable_by_everyone;
        opened.in_protected_folder = standing.in_protected_folder;
    }
    return opened;
}

HashedExecutable hash_opened_executable(OpenedExecutable opened, const Sha256Digest& pin_when,
                                        const std::atomic<bool>* withdrawn, CallWatch* watch) {
    if (opened.error) return failure(opened.error, opened.refusal_reason);
    HashedExecutable result;
    result.readable_by_everyone = opened.readable_by_everyone;
    result.run_error = opened.run_error;
    const int file = static_cast<int>(opened.file.handle());
    const std::uint64_t size = opened.size;
    if (opened.in_protected_folder) {
        // Nobody else can change the file or its folder, so the open file runs itself, and the libraries installed
        // beside it load (`$ORIGIN` is the folder of /proc/self/exe, which a copy has not).
        const Result<Sha256Digest> digest = digest_all(file, size, {}, withdrawn, watch);
        if (digest.error) return digest_failure(digest.error);
        result.digest = digest.value;
        if (result.digest != pin_when) return result;
        result.pinned = std::move(opened.file);
        result.pinned_in_place = true;
        return result;
    }
    // The bytes hashed are the bytes written to the copy, from the same buffer; sealed, nothing can change them.
    if (size <= copy_while_hashing_limit) {
        UniqueDescriptor copy(create_executable_memfd(opened.path));
        bool copied = copy.valid();
        const auto copy_piece = [&](const unsigned char* bytes, std::size_t piece) {
            copied = !write_all(copy.get(), bytes, piece);
            return copied;
        };
        const Result<Sha256Digest> digest =
            digest_all(file, size, copied ? PieceSink(copy_piece) : PieceSink(), withdrawn, watch);
        if (digest.error) return digest_failure(digest.error);
        result.digest = digest.value;
        if (result.digest != pin_when) return result;
        if (copied && ::fcntl(copy.get(), F_ADD_SEALS, all_seals) == 0) {
            result.pinned = PinnedExecutable(copy.release());
            return result;
        }
    } else {
        // Any other file is just read, up to its size.
        const Result<Sha256Digest> digest = digest_all(file, size, {}, withdrawn, watch);
        if (digest.error) return digest_failure(digest.error);
        result.digest = digest.value;
        if (result.digest != pin_when) return result;
    }
    // The allowed program, too large to have been copied while hashed (or the copy failed): copied now, sealed, and
    // hashed again.
    UniqueDescriptor copy(create_executable_memfd(opened.path));
    if (!copy.valid()) return failure(last_system_error());
    if (const std::error_code error = copy_file(file, copy.get(), size, watch)) return failure(error);
    opened.file = PinnedExecutable();
    // Sealed before hashing again, so the digest is of bytes that nobody, through any descriptor, can change any
    // more. If the file changed since it was read, this digest is the one that decides.
    if (::fcntl(copy.get(), F_ADD_SEALS, all_seals) != 0) return failure(last_system_error());
    const Result<Sha256Digest> digest = digest_all(copy.get(), size);
    if (digest.error) return failure(digest.error);
    result.digest = digest.value;
    result.pinned = PinnedExecutable(copy.release());
    return result;
}

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn, CallWatch* watch) {
    return hash_opened_executable(open_executable(path, watch), pin_when, withdrawn, watch);
}

}  // namespace quorvan::os
