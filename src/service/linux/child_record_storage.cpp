// The child's record on Linux: the file "child" in the service's runtime directory, which systemd creates for the
// service's account (RuntimeDirectory=), names in RUNTIME_DIRECTORY and keeps across restarts of the service
// (RuntimeDirectoryPreserve=yes) until the machine restarts, when the recorded processes are gone too. Without
// RUNTIME_DIRECTORY nothing is recorded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "linux/descriptor.hpp"
#include "os/child_record.hpp"

namespace quorvan::os {

namespace {

constexpr const char* record_name = "child";
constexpr const char* new_record_name = "child.new";

// The runtime directory, opened; -1 when the service has none. systemd separates several with ':'; the first is
// the service's own.
int open_runtime_directory() {
    const char* named = std::getenv("RUNTIME_DIRECTORY");
    if (named == nullptr || named[0] != '/') return -1;
    const std::string folder = std::string(named).substr(0, std::string_view(named).find(':'));
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::optional<std::string> read_child_record() {
    const UniqueDescriptor folder(open_runtime_directory());
    if (!folder.valid()) return std::nullopt;
    // Never through a link, never waiting on a FIFO put in its place.
    const int file = ::openat(folder.get(), record_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file < 0) return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
    std::string text;
    struct stat status {};
    // Only a regular file of the service's own account is its record; anything else reads as an invalid one.
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        text.resize(child_record_size_limit + 1);
        std::size_t filled = 0;
        while (filled < text.size()) {
            const ssize_t got = ::read(file, text.data() + filled, text.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            filled += static_cast<std::size_t>(got);
        }
        text.resize(filled);
    }
    ::close(file);
    return text;
}

void write_child_record(std::string_view text) {
    const UniqueDescriptor folder(open_runtime_directory());
    if (!folder.valid()) return;
    // Written beside the record and renamed over it, so that a service killed mid-write leaves the old record or
    // the new one.
    const int file =
        ::openat(folder.get(), new_record_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return;
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t count = ::write(file, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        if (written) done += static_cast<std::size_t>(count);
    }
    written = ::close(file) == 0 && written;
    if (!written || ::renameat(folder.get(), new_record_name, folder.get(), record_name) != 0)
        ::unlinkat(folder.get(), new_record_name, 0);
}

void remove_child_record() {
    const UniqueDescriptor folder(open_runtime_directory());
    if (folder.valid()) ::unlinkat(folder.get(), record_name, 0);
}

}  // namespace quorvan::os
