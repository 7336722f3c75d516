/*
 * Carries a connection's bytes over a TCP socket with Asio's own reads and writes. Asynchronous
 * calls report to the Owner they were given, whose shared pointer rides in the handler and so
 * keeps it alive until then; write_now, shutdown_send and close act at once.
 */
#include "hub/http/asio_stream_socket.hpp"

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
        // write_now depends on this mode: on a blocking socket write_some would wait for room.
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::any_io_executor executor() override { return socket_.get_executor(); }

    void async_read_some(asio::mutable_buffer buffer, std::shared_ptr<Owner> owner) override {
        socket_.async_read_some(buffer, [owner = std::move(owner)](const error_code& error, std::size_t size) {
            owner->on_read(error, size);
        });
    }

    void async_write(std::span<const asio::const_buffer> buffers, std::shared_ptr<Owner> owner) override {
        // Copies only the buffer descriptors, so the caller's span may go; the bytes they point at
        // must stay valid until on_written, and no other write may start before it.
        gathered_.assign(buffers.begin(), buffers.end());
        asio::async_write(socket_, gathered_, [owner = std::move(owner)](const error_code& error, std::size_t size) {
            owner->on_written(error, size);
        });
    }

    std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& error) override {
        const std::size_t written = socket_.write_some(buffers, error);
        // A full socket is no failure: the caller sees 0 bytes and no error. If 15 of 30 bytes
        // fit, 15 is returned and the rest is the caller's to send.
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
        // Pending operations end with operation_aborted, so their owners are still called.
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
    std::vector<asio::const_buffer> gathered_;  // what a pending write sends
};

}  // namespace

std::unique_ptr<StreamSocket> make_asio_stream_socket(tcp::socket socket) {
    return std::make_unique<AsioStreamSocket>(std::move(socket));
}

}  // namespace quorvan
