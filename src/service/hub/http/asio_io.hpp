#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "os/stream_socket.hpp"

namespace quorvan {

// Connections on Asio's own I/O: a readiness loop (epoll) on Linux, completion ports on Windows.

// A socket on Asio's I/O, non-blocking, so that write_now takes at once what the socket takes.
std::unique_ptr<StreamSocket> make_asio_stream_socket(boost::asio::ip::tcp::socket socket);

// A worker on an Asio I/O context of its own.
std::unique_ptr<ConnectionWorker> make_asio_worker();

}  // namespace quorvan
