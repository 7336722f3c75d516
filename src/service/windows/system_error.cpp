#include "os/system_error.hpp"

#include <windows.h>

#include <cerrno>

#include <optional>
#include <string>
#include <string_view>

#include "os/text.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

// The system's message for `code` as FormatMessageW gives it, or the error of the lookup.
struct SystemMessage {
    std::wstring text;
    DWORD lookup_error = NO_ERROR;
};

SystemMessage look_up_message(int code) {
    wchar_t* message = nullptr;
    // Language 0: the system's own search order (thread, user, system language, then English).
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0) return {{}, ::GetLastError()};
    SystemMessage found{std::wstring(message, length)};
    ::LocalFree(message);
    return found;
}

// The launch failure's form of the message: strict UTF-8, and fallbacks that say why the system gave none.
std::string launch_failure_message(int code) {
    const SystemMessage message = look_up_message(code);
    if (message.lookup_error != NO_ERROR)
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(message.lookup_error) + ")";
    std::optional<std::string> text = strict_utf8(message.text);
    if (!text) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    const std::size_t end = text->find_last_not_of(" \t\r\n\v\f");
    text->erase(end == std::string::npos ? 0 : end + 1);
    return *text;
}

class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        const SystemMessage message = look_up_message(code);
        if (message.lookup_error != NO_ERROR) return "OS Error " + std::to_string(code);
        // The system's messages end in a line end, which a sentence that names them does not want.
        const std::string text = lenient_utf8(message.text);
        return std::string(trim_end_any_of(text, " \t\r\n"));
    }
};

}  // namespace

const std::error_category& system_category() noexcept {
    static const Win32Category category;
    return category;
}

std::error_code last_system_error() {
    const DWORD code = ::GetLastError();
    return system_error(code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE);
}

std::error_code system_error_from_errno(int errno_value) {
    // The C library's numbers mean other things as Windows codes; what a capture meets is a shortage of memory or
    // threads.
    return system_error(errno_value == ENOMEM || errno_value == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
}

std::string error_description(const std::error_code& error) { return error.message(); }

std::string os_error_text(const std::error_code& error) {
    return launch_failure_message(error.value()) + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace quorvan::os
