#include "../os.hpp"

#include <windows.h>
#include <winsock2.h>

#include <string_view>

#include "text_conversion.hpp"

namespace quorvan::os {

std::string error_description(int code) {
    wchar_t* message = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0) return "OS Error " + std::to_string(code);
    std::string text = lenient_utf8(std::wstring_view(message, length));
    ::LocalFree(message);
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.pop_back();
    return text;
}

int prepare_listening_socket(NativeSocket socket) {
    // Without exclusive use another process could bind the same port and take our clients.
    const BOOL enable = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&enable), sizeof enable) != 0)
        return ::WSAGetLastError();
    return make_non_inheritable(socket);
}

// Windows limits handles per process far above what the connection cap needs.
std::size_t raise_descriptor_limit() { return 0; }

int make_non_inheritable(NativeSocket socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
        return static_cast<int>(::GetLastError());
    return 0;
}

}  // namespace quorvan::os
