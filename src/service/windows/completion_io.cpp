// Asio's workers already run on I/O completion ports here: the runtime needs no loop of its own.

#include "os/completion_io.hpp"

namespace quorvan::os {

std::vector<std::unique_ptr<ConnectionWorker>> completion_workers(unsigned, std::error_code& error) {
    error = {};
    return {};
}

}  // namespace quorvan::os
