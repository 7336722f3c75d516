#pragma once

#include <string_view>

namespace quorvan {

// The name the service is registered under with the service manager. The platform folders name what the service
// makes after it (the Windows event source, the child's Job, the keeper's channel), so it lives below them.
inline constexpr std::string_view ServiceName = "QuorvanHelperService";
static_assert(ServiceName.find('\0') == std::string_view::npos, "the platform takes the name NUL-terminated");

}  // namespace quorvan
