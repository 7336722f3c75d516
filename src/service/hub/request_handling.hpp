#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "request_head.hpp"

namespace quorvan {

// The one request-handling path that both protocols share: the web page gate, the route table, the start
// request's body rules and the handlers.

// Decided on the head alone: either the answer, or the start route wants the body.
struct HeadDecision {
    std::optional<Reply> reply;
    bool reads_start_body() const { return !reply.has_value(); }
};
HeadDecision answer_request_head(const RequestHead& head);

// The start route once its whole body arrived.
Reply answer_start_body(const RequestHead& head, std::string_view body);
// The start route when its body could not be read to its end; `cause` is the HTTP layer's description.
Reply answer_unreadable_start_body(const RequestHead& head, std::string cause);

// Why a start body longer than the HTTP layer's limit is refused.
std::string start_body_limit_description();

}  // namespace quorvan
