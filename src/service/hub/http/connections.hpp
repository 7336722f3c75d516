#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hub/http/limits.hpp"

namespace quorvan {

// Serves one accepted connection: HTTP/1.x, or HTTP/2 when it opens with the HTTP/2 connection preface. The
// acceptor has counted it in at the connection gate; the connection leaves the gate when it ends. `limits` must
// outlive the connection.
void serve_connection(boost::asio::ip::tcp::socket socket, const Limits& limits);

// Serves a connection whose first bytes, already read into `received`, are the HTTP/2 connection preface.
void serve_http2_connection(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
                            const Limits& limits);

}  // namespace quorvan
