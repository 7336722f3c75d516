#include "os/network.hpp"

#include <windows.h>
#include <winsock2.h>

#include "os/system_error.hpp"

namespace quorvan::os {

std::error_code prepare_listening_socket(NativeSocket socket) {
    // Without exclusive use another process could bind the same port and take our clients.
    const BOOL enable = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&enable), sizeof enable) != 0)
        return system_error(::WSAGetLastError());
    return make_non_inheritable(socket);
}

std::error_code make_non_inheritable(NativeSocket socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) return last_system_error();
    return {};
}

void release_listening_socket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace quorvan::os
