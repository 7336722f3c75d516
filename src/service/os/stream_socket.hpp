#pragma once

// The socket and worker interface that both I/O models implement: Asio's reactor or completion ports
// (hub/http/asio_io.cpp) and the platform's own completion loop (os/completion_io.hpp). It lives here, below the
// hub, so that a platform folder implements it without including the hub; the hub's transport speaks only to it.
// Its socket operations and adopt() report Asio's boost::system::error_code, as Asio's own sockets do: to the owner,
// or through an out-parameter (an exception to os/system_error.hpp's convention).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace quorvan {

// One accepted connection's socket, as the transport uses it, over either way a worker talks to the kernel:
// readiness (Asio's reactor: epoll on Linux) or completion (Asio's I/O completion ports on Windows, io_uring on
// Linux). All of it is called on the worker the socket belongs to.
class StreamSocket {
public:
    // What an operation reports to, on the socket's worker. The socket holds it until the operation completes, so a
    // connection lives at least as long as its pending operations.
    class Owner {
    public:
        virtual void on_read(const boost::system::error_code& error, std::size_t size) = 0;
        virtual void on_written(const boost::system::error_code& error, std::size_t size) = 0;

    protected:
        ~Owner() = default;
    };

    virtual ~StreamSocket() = default;

    // Where the connection's steps run: its worker.
    virtual boost::asio::any_io_executor executor() = 0;
    // Reads what has arrived into `buffer`, waiting for at least one byte; the end of the client's side is
    // boost::asio::error::eof. `buffer` stays put until then.
    virtual void async_read_some(boost::asio::mutable_buffer buffer, std::shared_ptr<Owner> owner) = 0;
    // Writes all of `buffers`, then reports the count. The bytes stay put until then; the list may go at once.
    virtual void async_write(std::span<const boost::asio::const_buffer> buffers, std::shared_ptr<Owner> owner) = 0;
    // Writes what the socket takes at once, without waiting, and returns the count (a full socket is no error). A
    // socket of the completion model takes nothing here: its writes all go through async_write, which submits them
    // with the rest of the worker's operations.
    virtual std::size_t write_now(std::span<const boost::asio::const_buffer> buffers,
                                  boost::system::error_code& error) = 0;
    // Bytes that arrived and are not read yet.
    virtual std::size_t available(boost::system::error_code& error) = 0;
    // Ends the service's side; the client's side is still read.
    virtual void shutdown_send() = 0;
    // Ends both sides now; pending operations complete, with an error or what they had done.
    virtual void close() = 0;
};

// One worker of the runtime: a thread's loop and the connections it serves.
class ConnectionWorker {
public:
    virtual ~ConnectionWorker() = default;

    virtual boost::asio::any_io_executor executor() = 0;
    // The context accepted sockets for this worker are made on, when the worker runs one (readiness model); null
    // when the worker takes the bare socket over (completion model).
    virtual boost::asio::io_context* accepting_context() = 0;
    // Takes an accepted socket over; on the accepting thread.
    virtual std::unique_ptr<StreamSocket> adopt(boost::asio::ip::tcp::socket socket,
                                                boost::system::error_code& error) = 0;
    // Runs the loop on the calling thread until stop(). Returns the system's error when the loop itself failed and
    // cannot go on (empty after stop()); the caller decides, since nothing below the hub ends the process.
    virtual std::error_code run() = 0;
    // Ends the loop; from any thread.
    virtual void stop() = 0;
};

}  // namespace quorvan
