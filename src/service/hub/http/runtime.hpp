#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "os/stream_socket.hpp"

namespace quorvan {

// The asynchronous runtime: worker threads, each running a loop of its own.
// A connection is given to one worker and stays there, so its handlers never meet another thread's in a shared
// scheduler and its data stays in one processor's cache. Connections and the route decision run on the workers;
// nothing that blocks does: starts and stops run on the threads of BlockingWork, which post their answers back.
//
// The workers run the platform's completion loop where it has one (io_uring on Linux, os/completion_io.hpp), chosen
// once at start, and Asio's I/O contexts otherwise (epoll on Linux, completion ports on Windows).
class Runtime {
public:
    // One worker per logical processor, at most `max_workers` (and at least one). Throws std::system_error when
    // the I/O model asked for cannot be had.
    explicit Runtime(unsigned max_workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The worker that takes the next connection, in turn. Called from the accepting thread only.
    ConnectionWorker& next_worker();

private:
    std::vector<std::unique_ptr<ConnectionWorker>> workers_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace quorvan
