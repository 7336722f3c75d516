#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvan {

// What the host's limits decide of the child's supervision (`Limits::supervision()` gives the service's).
struct SupervisionLimits {
    std::size_t log_line_max_bytes;               // a longer line of the child's goes to the log in pieces
    std::uint64_t max_verified_file_bytes;        // a start reads no more of a file
    std::uint64_t start_thread_file_size;         // the size a start thread verifies itself (0: the allowed size)
    std::chrono::milliseconds child_end_wait;     // how long ending a child waits for it
    std::chrono::milliseconds early_exit_window;  // an end this soon after the launch is an early exit
};

}  // namespace quorvan
