#include "hub/http/runtime.hpp"

#include <algorithm>

namespace quorvan {

Runtime::Runtime(unsigned max_workers) {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned count = std::max(1U, std::min(processors == 0 ? 1U : processors, max_workers));
    workers_.reserve(count);
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    for (const auto& worker : workers_) threads_.emplace_back([context = &worker->context] { context->run(); });
}

Runtime::~Runtime() {
    for (const auto& worker : workers_) {
        worker->keep_running.reset();
        worker->context.stop();
    }
    for (std::thread& thread : threads_) thread.join();
}

boost::asio::io_context& Runtime::next_worker() {
    boost::asio::io_context& context = workers_[next_]->context;
    next_ = (next_ + 1) % workers_.size();
    return context;
}

}  // namespace quorvan
