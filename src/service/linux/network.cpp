#include "os/network.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "os/system_error.hpp"

namespace quorvan::os {

std::error_code prepare_listening_socket(NativeSocket socket) {
    const int descriptor = static_cast<int>(socket);
    // Linux refuses a second listener on the port anyway; this only lets a restart bind past TIME_WAIT.
    const int enable = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) return last_system_error();
    return make_non_inheritable(socket);
}

void bound_heap_address_space() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptor_count() {
    DIR* const folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count - 1;  // the folder's own descriptor
}

std::error_code make_non_inheritable(NativeSocket socket) {
    const int descriptor = static_cast<int>(socket);
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) return last_system_error();
    return {};
}

void release_listening_socket(NativeSocket socket) {
    const int descriptor = static_cast<int>(socket);
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Out of descriptors: closed outright; the process is ending anyway.
    if (placeholder < 0 || ::dup3(placeholder, descriptor, O_CLOEXEC) < 0) ::close(descriptor);
    if (placeholder >= 0) ::close(placeholder);
}

}  // namespace quorvan::os
