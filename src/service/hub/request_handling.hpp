#pragma once

#include "reply.hpp"
#include "request_head.hpp"

namespace quorvan {

// The one request-handling path that both protocols share: the web page gate, the route table and the handlers.
Reply answer_request(const RequestHead& head);

}  // namespace quorvan
