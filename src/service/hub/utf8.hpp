#pragma once

#include <string_view>

namespace quorvan {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no sequence cut short. The start
// request's strings and every captured log line must pass it.
bool is_valid_utf8(std::string_view text);
// Whether every byte is below 0x80, so that any part of the text is valid UTF-8.
bool is_ascii(std::string_view text);

}  // namespace quorvan
