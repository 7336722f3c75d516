#include "hub/http/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "hub/http/asio_stream_socket.hpp"
#include "os/completion_io.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class AsioWorker final : public ConnectionWorker {
public:
    asio::any_io_executor executor() override { return context_.get_executor(); }
    asio::io_context* accepting_context() override { return &context_; }
    std::unique_ptr<StreamSocket> adopt(tcp::socket socket, error_code& error) override {
        error = {};
        return make_asio_stream_socket(std::move(socket));
    }
    void run() override { context_.run(); }
    void stop() override {
        keep_running_.reset();
        context_.stop();
    }

private:
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_{context_.get_executor()};
    // Never armed: it makes the context's reactor and timer machinery (on Linux its epoll, event and timer
    // descriptors, on Windows a timer thread) at start-up, so that nothing is added when a connection first
    // reaches the worker.
    asio::steady_timer timers_made_at_start_{context_};
};

}  // namespace

std::unique_ptr<ConnectionWorker> make_asio_worker() { return std::make_unique<AsioWorker>(); }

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
