#pragma once

#include <string_view>

namespace quorvan {

// The name the service is registered under with the service manager.
inline constexpr std::string_view ServiceName = "QuorvanHelperService";
static_assert(ServiceName.find('\0') == std::string_view::npos, "the platform takes the name NUL-terminated");

// Hands the process to the platform's service manager; returns the process exit status.
int run_service_program();

}  // namespace quorvan
