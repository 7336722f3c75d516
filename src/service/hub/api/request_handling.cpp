#include "hub/api/request_handling.hpp"

#include <utility>

#include "allowed_digest.hpp"
#include "hub/api/content_type_gate.hpp"
#include "hub/api/route_table.hpp"
#include "hub/api/start_params.hpp"
#include "hub/http/limits.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"

namespace quorvan {

namespace {

// Any web page can send requests here, and a DNS-rebinding page can read the answers; desktop clients
// and curl send none of the headers that mark a browser.
constexpr std::string_view web_page_refusal = "Requests from web pages are not accepted";

Answer run_route(RouteId route) {
    switch (route) {
        case RouteId::ping: return Answer::now(Reply::fixed(200, AllowedDigest));
        case RouteId::stop:
            return Answer::blocking(Answer::Work::stop,
                                    [](const std::atomic<bool>&) { return Reply::owned(200, handle_stop()); });
        case RouteId::logs: return Answer::now(Reply::shared(200, log_snapshot(), ReplyContentType::text_plain));
        case RouteId::start: break;
    }
    return Answer::now(Reply::fixed(500, {}));
}

Answer run_start(StartParams params) {
    return Answer::blocking(Answer::Work::start, [params = std::move(params)](const std::atomic<bool>& withdrawn) {
        return Reply::owned(200, handle_start(params.path, params.arg, &withdrawn));
    });
}

Reply answer_failure(const RouteFailure& failure) { return Reply::owned(failure.status(), failure.body()); }

// The start route failed in its body rules: the remaining routes are still tried, and the failures merged.
Reply answer_start_failure(const RequestHead& head, RouteFailure failure) {
    const RouteDecision decision = match_route(head.method(), request_path(head.target()), &failure);
    return answer_failure(decision.failure);
}

}  // namespace

HeadDecision answer_request_head(const RequestHead& head) {
    if (head.from_web_page()) return {Answer::now(Reply::fixed(403, web_page_refusal))};
    const RouteDecision decision = match_route(head.method(), request_path(head.target()));
    if (!decision.route) return {Answer::now(answer_failure(decision.failure))};
    if (*decision.route != RouteId::start) return {run_route(*decision.route)};
    // The content type is judged before any byte of the body is read.
    if (head.has_content_type() && !is_json_content_type(head.content_type()))
        return {Answer::now(answer_start_failure(head, {RouteFailure::Kind::BadContentType, {}}))};
    // A start that could not wait for a thread is refused before its body costs anything.
    if (start_queue_full()) return {Answer::now(busy_reply())};
    return {};
}

bool wants_start_body(const RequestHead& head) {
    if (head.from_web_page()) return false;
    const RouteDecision decision = match_route(head.method(), request_path(head.target()));
    return decision.route == RouteId::start &&
           (!head.has_content_type() || is_json_content_type(head.content_type())) && !start_queue_full();
}

Answer answer_start_body(const RequestHead& head, std::string_view body) {
    StartParamsResult decoded = decode_start_params(body);
    if (!decoded.ok)
        return Answer::now(answer_start_failure(head, {RouteFailure::Kind::BodyInvalid, std::move(decoded.message)}));
    return run_start(std::move(decoded.params));
}

Reply answer_unreadable_start_body(const RequestHead& head, std::string cause) {
    return answer_start_failure(head, {RouteFailure::Kind::BodyUnreadable, std::move(cause)});
}

Reply busy_reply() { return Reply::fixed(503, busy_text).with_retry_after(std::chrono::seconds(1)); }

bool is_busy_reply(const Reply& reply) { return reply.status() == 503; }

std::string body_limit_description(std::size_t limit) {
    return "the body is longer than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace quorvan
