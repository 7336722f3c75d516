#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "request_head.hpp"

namespace quorvan {

// The one request-handling path that both protocols share: the web page gate, the route table, the start
// request's body rules and the handlers.

// A route's answer: ready now, or made by work that blocks (verifying a file, launching or ending a child) and
// therefore runs off the threads that serve HTTP (see run_blocking).
struct Answer {
    enum class Work { none, start, stop };
    std::optional<Reply> reply;
    Work work = Work::none;
    std::function<Reply()> make_reply;

    static Answer now(Reply reply) { return {std::move(reply), Work::none, {}}; }
    bool ready() const { return reply.has_value(); }
};

// Runs the answer's work on the supervision threads and hands its reply to `done` there.
void run_blocking(Answer answer, std::function<void(Reply)> done);
// Creates those threads up front, so that the service's threads are the same before and after its first start.
void start_supervision_threads();

// Decided on the head alone: either the answer, or the start route wants the body.
struct HeadDecision {
    std::optional<Answer> answer;
    bool reads_start_body() const { return !answer.has_value(); }
};
HeadDecision answer_request_head(const RequestHead& head);
// Whether answer_request_head would ask for the body, decided without running any route.
bool wants_start_body(const RequestHead& head);

// The start route once its whole body arrived.
Answer answer_start_body(const RequestHead& head, std::string_view body);
// The start route when its body could not be read to its end; `cause` is the HTTP layer's description.
Reply answer_unreadable_start_body(const RequestHead& head, std::string cause);

// Why a request body longer than the HTTP layer's limit is refused.
std::string body_limit_description();

}  // namespace quorvan
