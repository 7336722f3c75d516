#include "os/system_error.hpp"

#include <windows.h>

#include <optional>
#include <string_view>

#include "windows/text_conversion.hpp"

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

namespace {

// The system's message for `code` with trailing white space removed, or the fallback texts.
std::string system_message(int code) {
    wchar_t* message = nullptr;
    // Language 0: the system's own search order (thread, user, system language, then English).
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0) {
        const DWORD lookup_error = ::GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(lookup_error) + ")";
    }
    std::optional<std::string> text = strict_utf8(std::wstring_view(message, length));
    ::LocalFree(message);
    if (!text) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    const std::size_t end = text->find_last_not_of(" \t\r\n\v\f");
    text->erase(end == std::string::npos ? 0 : end + 1);
    return *text;
}

}  // namespace

std::string os_error_text(int code) { return system_message(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace quorvan::os
