#pragma once

// The texts of system error codes, as the service reports them. Each platform folder implements them in its
// system_error.cpp.

#include <string>

namespace quorvan::os {

// The system's message for an error code, trailing white space removed.
std::string error_description(int code);

// The system's message, then " (os error N)": how the service's own failures name a system error.
inline std::string error_description_with_code(int code) {
    return error_description(code) + " (os error " + std::to_string(code) + ")";
}

// The launch failure text for a system error: the system's message with trailing white space removed,
// then " (os error N)"; on Windows with the fallbacks when the system has no message for the code.
std::string os_error_text(int code);

// A C library error number (how std::thread and the allocator's failures come) as this system's error code.
int system_error_from_errno(int errno_value);

}  // namespace quorvan::os
