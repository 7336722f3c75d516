#pragma once

// A start request's body as a client writes it: the path and the argument as JSON strings.

#include <cstdio>
#include <string>
#include <string_view>

namespace quorvan::testing {

// A JSON string: quote, backslash and control characters escaped, every other byte (UTF-8) as it is.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline std::string start_body(std::string_view path, std::string_view arg) {
    return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

}  // namespace quorvan::testing
