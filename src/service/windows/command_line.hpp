#pragma once

// Free of Windows headers, so that the unit tests check it on every platform.

#include <string>
#include <string_view>

namespace quorvan::os {

// The command line of a launched child, in UTF-8: `path` in double quotes as it is (the runtime library reads
// the program name up to the next quote, without escapes), one space, then `arg` written so that the Microsoft
// runtime library's argument parser gives it back as exactly one argument.
std::string windows_command_line(std::string_view path, std::string_view arg);

}  // namespace quorvan::os
