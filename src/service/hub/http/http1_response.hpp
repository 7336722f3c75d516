#pragma once

// How an HTTP/1.1 response head is written: the status line and the fields of a Reply.

#include <cstddef>
#include <string>
#include <string_view>

#include "hub/http/reply.hpp"

namespace quorvan {

// Whether the head says the connection closes after this response, stays open past HTTP/1.0's default, or neither.
enum class ConnectionHeader { none, keep_alive, close };

// Appends the status line and headers of a response whose body is `body_size` bytes long; `date` is the date
// header's text (HttpDateText).
void append_response_head(std::string& out, const Reply& reply, std::size_t body_size, ConnectionHeader connection,
                          std::string_view date);

}  // namespace quorvan
