#include "hub/http/runtime.hpp"

namespace quorvan {

unsigned Runtime::worker_count() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

Runtime::Runtime() : context_(static_cast<int>(worker_count())), keep_running_(boost::asio::make_work_guard(context_)) {
    const unsigned count = worker_count();
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    keep_running_.reset();
    context_.stop();
    for (std::thread& thread : threads_) thread.join();
}

}  // namespace quorvan
