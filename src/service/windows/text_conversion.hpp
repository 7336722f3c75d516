#pragma once

// UTF-8 and UTF-16 as the Windows calls take them. The strict forms refuse what is not well formed (a launch must
// run exactly the file and argument the client named); the lenient forms put U+FFFD in its place (a message is
// still worth showing when part of it is damaged).

#include <optional>
#include <string>
#include <string_view>

#include "os/system_error.hpp"

namespace quorvan::os {

// The UTF-16 of `text`, or the system error (ERROR_NO_UNICODE_TRANSLATION for bytes that are not UTF-8).
Result<std::wstring> strict_utf16(std::string_view text);

// Nothing for an unpaired surrogate.
std::optional<std::string> strict_utf8(std::wstring_view text);

std::wstring lenient_utf16(std::string_view text);
std::string lenient_utf8(std::wstring_view text);

}  // namespace quorvan::os
