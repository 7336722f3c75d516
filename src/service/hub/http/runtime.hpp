#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace quorvan {

// The asynchronous runtime: worker threads, each running an I/O context of its own.
// A connection is given to one worker and stays there, so its handlers never meet another thread's in a shared
// scheduler and its data stays in one processor's cache. Connections and their synchronous route handlers run on
// the workers; a handler that blocks occupies only its own worker (and delays the connections that share it).
class Runtime {
public:
    // One worker per logical processor, at most `max_workers` (and at least one).
    explicit Runtime(unsigned max_workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The context of the worker that takes the next connection, in turn. Called from the accepting thread only.
    boost::asio::io_context& next_worker();
    std::size_t worker_count() const { return workers_.size(); }

private:
    struct Worker {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{context.get_executor()};
        // Never armed: it makes the context's reactor and timer machinery (on Linux its epoll, event and timer
        // descriptors, on Windows a timer thread) at start-up, so that nothing is added when a connection first
        // reaches the worker.
        boost::asio::steady_timer timers_made_at_start{context};
    };

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace quorvan
