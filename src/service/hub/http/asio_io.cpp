/*
 * Carries a connection's bytes over a Boost.Asio TCP socket and runs the event loop that completes
 * its reads and writes. A worker adopts an accepted socket into a stream, whose completions then
 * reach the owner on a thread inside run(). Both are handed out only through the two factory
 * functions at the end.
 */
#include "hub/http/asio_io.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class AsioStreamSocket final : public StreamSocket {
public:
    explicit AsioStreamSocket(tcp::socket socket) : socket_(std::move(socket)) {
        error_code ignored;
        // Without this, the write_some in write_now would block the worker's thread on a full send
        // buffer, and every other connection on that loop with it.
        socket_.non_blocking(true, ignored);
    }

    asio::any_io_executor executor() override { return socket_.get_executor(); }

    void async_read_some(asio::mutable_buffer buffer, std::shared_ptr<Owner> owner) override {
        // The handler's reference keeps the owner alive until the read completes or is dropped.
        socket_.async_read_some(buffer, [owner = std::move(owner)](const error_code& error, std::size_t size) {
            owner->on_read(error, size);
        });
    }

    void async_write(std::span<const asio::const_buffer> buffers, std::shared_ptr<Owner> owner) override {
        // Copies the buffer descriptors, not the bytes: those must stay valid until on_written.
        // One write at a time, since async_write may send in several steps that a second would
        // interleave with.
        gathered_.assign(buffers.begin(), buffers.end());
        asio::async_write(socket_, gathered_, [owner = std::move(owner)](const error_code& error, std::size_t size) {
            owner->on_written(error, size);
        });
    }

    std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& error) override {
        const std::size_t written = socket_.write_some(buffers, error);
        // A full send buffer is no failure: the caller sees 0 bytes and no error. A partial write,
        // say 100 of 300 bytes, returns 100.
        if (error == asio::error::would_block || error == asio::error::try_again) error = {};
        return written;
    }

    std::size_t available(error_code& error) override { return socket_.available(error); }

    void shutdown_send() override {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() override {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        // Closing cancels pending operations; their handlers still run, with operation_aborted.
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    std::vector<asio::const_buffer> gathered_;  // what a pending write sends
};

class AsioWorker final : public ConnectionWorker {
public:
    asio::any_io_executor executor() override { return context_.get_executor(); }
    asio::io_context* accepting_context() override { return &context_; }
    std::unique_ptr<StreamSocket> adopt(tcp::socket socket, error_code& error) override {
        error = {};
        return make_asio_stream_socket(std::move(socket));
    }
    std::error_code run() override {
        context_.run();
        return {};
    }
    void stop() override {
        keep_running_.reset();
        // Makes run() return without waiting for outstanding operations; releasing the guard alone
        // would let them finish first.
        context_.stop();
    }

private:
    asio::io_context context_{1};
    // Keeps run() from returning while no connection has work pending. Declared after the context,
    // so destroyed before it.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_{context_.get_executor()};
    // Never armed: it makes the context's reactor and timer machinery (on Linux its epoll, event and timer
    // descriptors, on Windows a timer thread) at start-up, so that nothing is added when a connection first
    // reaches the worker.
    asio::steady_timer timers_made_at_start_{context_};
};

}  // namespace

std::unique_ptr<StreamSocket> make_asio_stream_socket(tcp::socket socket) {
    return std::make_unique<AsioStreamSocket>(std::move(socket));
}

std::unique_ptr<ConnectionWorker> make_asio_worker() { return std::make_unique<AsioWorker>(); }

}  // namespace quorvan
