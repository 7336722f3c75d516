/*
 * Turns errno values into std::error_code and error codes into message text with trailing white
 * space cut off.
 */
#include "os/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorvan::os {

const std::error_category& system_category() noexcept { return std::system_category(); }

// Must run before another call can change errno. An errno of 0 becomes EIO, so that a reported
// failure never carries the code for success.
std::error_code last_system_error() { return system_error(errno != 0 ? errno : EIO); }

std::error_code system_error_from_errno(int errno_value) { return system_error(errno_value); }

std::string error_description(const std::error_code& error) {
    char buffer[256];
    // The GNU strerror_r returns the message, which need not be in the buffer.
    std::string text = ::strerror_r(error.value(), buffer, sizeof buffer);
    while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) text.pop_back();
    return text;
}

std::string os_error_text(const std::error_code& error) { return error_description_with_code(error); }

}  // namespace quorvan::os
