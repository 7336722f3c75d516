// Asio's workers already run on I/O completion ports here: the runtime needs no loop of its own.

#include "os/completion_io.hpp"

namespace quorvan::os {

Result<std::vector<std::unique_ptr<ConnectionWorker>>> completion_workers(unsigned) { return {}; }

}  // namespace quorvan::os
