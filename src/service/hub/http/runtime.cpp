#include "hub/http/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "hub/http/asio_io.hpp"
#include "os/completion_io.hpp"

namespace quorvan {

Runtime::Runtime(unsigned max_workers) {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned count = std::max(1U, std::min(processors == 0 ? 1U : processors, max_workers));
    std::error_code refused;
    workers_ = os::completion_workers(count, refused);
    if (refused) throw std::system_error(refused, "the I/O model asked for (QUORVAN_IO_MODEL)");
    while (workers_.size() < count) workers_.push_back(make_asio_worker());
    threads_.reserve(count);
    for (const auto& worker : workers_) threads_.emplace_back([worker = worker.get()] { worker->run(); });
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
