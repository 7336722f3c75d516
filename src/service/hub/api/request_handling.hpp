#pragma once

// The control API (hub/api/). It owns what a request means: the route table (which method and path reach
// which handler, and every refusal), the content type gate, the start body's decoder, and the handing of starts
// and stops to threads of their own (blocking_work.cpp). It reads requests as the HTTP layer's RequestHead and
// answers with its Reply, and calls supervision (hub/supervision/) to verify, start and stop a child and to read
// its log. It never sees a socket or a connection.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/http/reply.hpp"
#include "hub/http/request_head.hpp"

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

// Starts and stops block (hashing a file, creating or ending a process), so they run on threads of their own,
// never on those that serve HTTP. This many files are verified at once; further starts wait their turn.
struct SupervisionLimits {
    static constexpr unsigned concurrent_starts = 2;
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
std::string body_limit_description(std::size_t limit);

}  // namespace quorvan
