#pragma once

#include <string_view>

namespace quorvan {

// Ends the process at once after writing `report` as one line to standard error. Nothing is unwound, so no
// lock is ever found half-updated.
[[noreturn]] void fatal_error(std::string_view report);

// Makes an escaped exception (exhausted memory, a thread that cannot be created) a reported fatal error.
void report_internal_faults();

}  // namespace quorvan
