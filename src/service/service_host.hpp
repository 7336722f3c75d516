#pragma once

#include "os/service_name.hpp"

namespace quorvan {

// Hands the process to the platform's service manager; returns the process exit status.
int run_service_program();

}  // namespace quorvan
