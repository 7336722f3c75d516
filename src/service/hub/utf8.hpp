#pragma once

#include <cstddef>
#include <string_view>

namespace quorvan {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut short. The start
// request's strings must pass it; a captured line that fails it is logged with its faults replaced.
bool is_valid_utf8(std::string_view text);
// Whether every byte is below 0x80, so that any part of the text is valid UTF-8.
bool is_ascii(std::string_view text);
// The length of the longest start of `text` that is valid UTF-8 and ends where a character ends.
std::size_t valid_utf8_prefix(std::string_view text);

// What the bytes at the start of a text hold.
struct Utf8Sequence {
    enum class Kind {
        character,  // one valid character of `length` bytes
        invalid,    // not valid: `length` bytes (at least 1, the "maximal subpart") stand for one U+FFFD
        cut_short,  // the text ends after `length` bytes that could still begin a valid character
    };
    Kind kind;
    std::size_t length;
};
// Reads the sequence at the start of `text`, which is not empty. A byte that cannot continue the sequence is not
// part of it, so that it is read again as the start of the next one.
Utf8Sequence utf8_sequence_at(std::string_view text);

// The backslash escape that JSON and the start's messages both write for `code_point` (tab, CR, LF, backslash and
// the double quote), or nothing for any other.
constexpr std::string_view short_escape(char32_t code_point) {
    switch (code_point) {
        case '\t': return "\\t";
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\\': return "\\\\";
        case '"': return "\\\"";
        default: return {};
    }
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view replacement_character = "\xef\xbf\xbd";

}  // namespace quorvan
