#include "os/system_error.hpp"

#include <cstring>
#include <string_view>

namespace quorvan::os {

std::string error_description(int code) {
    char buffer[256];
    // The GNU strerror_r returns the message, which need not be in the buffer.
    std::string text = ::strerror_r(code, buffer, sizeof buffer);
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.pop_back();
    return text;
}

std::string os_error_text(int code) { return error_description_with_code(code); }

int system_error_from_errno(int errno_value) { return errno_value; }

}  // namespace quorvan::os
