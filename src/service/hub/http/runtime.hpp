#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace quorvan {

// The multi-threaded asynchronous runtime: one I/O context run by one worker thread per logical processor.
// Connections and their synchronous route handlers run on the workers; a handler that blocks occupies only
// its own worker.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& workers() { return context_; }
    static unsigned worker_count();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvan
