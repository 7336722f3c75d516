#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string_view>

namespace quorvan {

// Sends as much of `bytes` as the socket takes at once, without waiting; returns the count. A full socket is
// not an error. Answers usually fit, which saves the round trip through the runtime that a write costs.
std::size_t write_now(boost::asio::ip::tcp::socket& socket, std::string_view bytes, boost::system::error_code& error);

// Serves one accepted connection: HTTP/1.x, or HTTP/2 when it opens with the HTTP/2 connection preface.
void serve_connection(boost::asio::ip::tcp::socket socket);

// Serves a connection whose first bytes, already read into `received`, are the HTTP/2 connection preface.
void serve_http2_connection(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received);

}  // namespace quorvan
