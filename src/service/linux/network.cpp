#include "os/network.hpp"

#include <fcntl.h>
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
