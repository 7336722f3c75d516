#pragma once

// A start request's body as a client writes it: the path and the argument as JSON strings.

#include <string>
#include <string_view>

namespace quorvan::testing {

// A JSON string: every byte as it is but the quote, the backslash and the controls, which are written \u00XX.
inline std::string json_string(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out + "\"";
}

inline std::string start_body(std::string_view path, std::string_view arg) {
    return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

}  // namespace quorvan::testing
