#include "hub/http/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "hub/fatal_error.hpp"
#include "hub/http/asio_io.hpp"
#include "os/completion_io.hpp"
#include "os/system_error.hpp"

namespace quorvan {

Runtime::Runtime(unsigned max_workers) {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned count = std::max(1U, std::min(processors == 0 ? 1U : processors, max_workers));
    auto completion = os::completion_workers(count);
    if (completion.error) throw std::system_error(completion.error, "the I/O model asked for (QUORVAN_IO_MODEL)");
    workers_ = std::move(completion.value);
    while (workers_.size() < count) workers_.push_back(make_asio_worker());
    threads_.reserve(count);
    for (const auto& worker : workers_)
        threads_.emplace_back([worker = worker.get()] {
            // A loop that cannot go on leaves its connections unserved: a broken invariant.
            if (const std::error_code failed = worker->run())
                fatal_error("fatal error: a worker's loop failed: " + os::error_description_with_code(failed));
        });
}

Runtime::~Runtime() {
    for (const auto& worker : workers_) worker->stop();
    for (std::thread& thread : threads_) thread.join();
}

ConnectionWorker& Runtime::next_worker() {
    ConnectionWorker& worker = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    return worker;
}

}  // namespace quorvan
