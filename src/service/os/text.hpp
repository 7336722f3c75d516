#pragma once

#include <string_view>

namespace quorvan::os {

// Text cuts every layer shares. Each grammar names the bytes it skips (HTTP's optional white space is space and
// tab, a media type's parameters allow only spaces, a system message ends in a line end), so the bytes are the
// caller's and the cutting is written once.

// The index of the first byte at or after `at` that is not one of `bytes`, or the text's size.
constexpr std::size_t skip_any_of(std::string_view text, std::size_t at, std::string_view bytes) {
    const std::size_t found = text.find_first_not_of(bytes, at);
    return found == std::string_view::npos ? text.size() : found;
}

// `text` without the bytes of `bytes` at its end.
constexpr std::string_view trim_end_any_of(std::string_view text, std::string_view bytes) {
    const std::size_t last = text.find_last_not_of(bytes);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// `text` without the bytes of `bytes` at either end.
constexpr std::string_view trim_any_of(std::string_view text, std::string_view bytes) {
    return trim_end_any_of(text.substr(skip_any_of(text, 0, bytes)), bytes);
}

// Whether a text holds a NUL, which would cut it short where the system takes C strings.
constexpr bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace quorvan::os
