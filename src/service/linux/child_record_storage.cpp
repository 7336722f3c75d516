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
#include <string_view>

#include "linux/descriptor.hpp"
#include "linux/runtime_directory.hpp"
#include "os/child_record.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

namespace {

constexpr const char* record_name = "child";
constexpr const char* new_record_name = "child.new";

std::error_code write_at_start(int file, std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t count = ::pwrite(file, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count < 0 ? last_system_error() : system_error(EIO);
        done += static_cast<std::size_t>(count);
    }
    return {};
}

}  // namespace

std::string child_record_unavailable() {
    const char* named = std::getenv("RUNTIME_DIRECTORY");
    if (named == nullptr) return "RUNTIME_DIRECTORY is not set";
    if (named[0] != '/') return "RUNTIME_DIRECTORY is not an absolute path";
    return {};
}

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

void remove_child_record() {
    const UniqueDescriptor folder(open_runtime_directory());
    if (folder.valid()) ::unlinkat(folder.get(), record_name, 0);
}

Result<ChildRecordRoom> take_child_record_room() {
    if (runtime_directory().empty()) return {};
    UniqueDescriptor folder(open_runtime_directory());
    if (!folder.valid()) return {last_system_error()};
    // The record takes its place by a rename, which a folder there would refuse once the child runs.
    struct stat status {};
    if (::fstatat(folder.get(), record_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
        return {system_error(EISDIR)};
    // Written beside the record and renamed over it, so that a service killed mid-write leaves the old record or
    // the new one. Filled beyond any record now: the record, written over the filler, needs no room that a full
    // filesystem would refuse once the child runs.
    UniqueDescriptor file(
        ::openat(folder.get(), new_record_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) return {last_system_error()};
    if (const std::error_code error = write_at_start(file.get(), std::string(child_record_size_limit, '\n'))) {
        ::unlinkat(folder.get(), new_record_name, 0);
        return {error};
    }
    return {{}, ChildRecordRoom(folder.release(), file.release())};
}

std::error_code ChildRecordRoom::write(std::string_view text) {
    if (!kept()) return {};
    const int folder = descriptor_of(place_);
    const int file = descriptor_of(std::exchange(file_, no_handle));
    std::error_code error = write_at_start(file, text);
    if (!error && ::ftruncate(file, static_cast<off_t>(text.size())) != 0) error = last_system_error();
    // A close can report a write that failed late.
    if (::close(file) != 0 && !error) error = last_system_error();
    if (!error && ::renameat(folder, new_record_name, folder, record_name) != 0) error = last_system_error();
    if (error) ::unlinkat(folder, new_record_name, 0);
    close_handle(std::exchange(place_, no_handle));
    return error;
}

ChildRecordRoom::~ChildRecordRoom() {
    if (file_ != no_handle) {
        close_handle(file_);
        ::unlinkat(descriptor_of(place_), new_record_name, 0);
    }
    close_handle(place_);
}

}  // namespace quorvan::os
