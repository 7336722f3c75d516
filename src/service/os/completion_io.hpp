#pragma once

// The platform's own completion loop for connections, where it has one that Asio does not give: io_uring on Linux.
// On Windows Asio's workers already run on I/O completion ports, so there is none.

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "os/stream_socket.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

// `count` workers on the platform's completion loop, or none, in which case the runtime serves on Asio's own
// workers (epoll on Linux, completion ports on Windows). On Linux the environment variable QUORVAN_IO_MODEL chooses
// once, at start: "epoll" asks for Asio's workers; "io_uring" for the completion loop, and its refusal is the error;
// unset (or "auto") takes the completion loop where the kernel allows it (not disabled by
// /proc/sys/kernel/io_uring_disabled, nor by a system call filter) and Asio's workers otherwise. Another value throws
// std::invalid_argument, whose text names the value and io_model_values, so that the one error line says what to set
// instead (a text, which an error code cannot carry).
inline constexpr std::string_view io_model_values = "auto, epoll, io_uring";
Result<std::vector<std::unique_ptr<ConnectionWorker>>> completion_workers(unsigned count);

}  // namespace quorvan::os
