#pragma once

// Lowercase hexadecimal of bytes, as the service writes digests and the test child writes its arguments.

#include <string>
#include <string_view>

namespace quorvan::testing {

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace quorvan::testing
