#pragma once

#include "runtime.hpp"

namespace quorvan {

// Binds the control endpoint and serves it until the process ends: accepting runs on the calling thread,
// connections on the runtime's workers. A failed bind is fatal. There is no shutdown signal.
void serve_control_api(Runtime& runtime);

}  // namespace quorvan
