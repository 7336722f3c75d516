#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "hub/http/stream_socket.hpp"

namespace quorvan {

// A socket on Asio's own I/O: a readiness loop (epoll) on Linux, completion ports on Windows. The transport sets it
// non-blocking and writes at once what the socket takes.
std::unique_ptr<StreamSocket> make_asio_stream_socket(boost::asio::ip::tcp::socket socket);

}  // namespace quorvan
