#include "hub/api/request_handling.hpp"

#include <utility>

#include "allowed_digest.hpp"
#include "hub/api/content_type_gate.hpp"
#include "hub/api/route_table.hpp"
#include "hub/api/start_params.hpp"
#include "hub/http/limits.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "trusted_origins.hpp"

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

// The built-in trusted origin that the request names as its sender; empty when it names none of them. Its page is
// let through the web page gate whatever its Sec-Fetch-* fields say, but never with a foreign host.
std::string_view trusted_origin_of(const RequestHead& head) {
    const std::string_view origin = head.origin();
    if (origin.empty() || head.names_foreign_host()) return {};
    for (const std::string_view trusted : TrustedOrigins)
        if (origin == trusted) return trusted;
    return {};
}

bool refused_as_web_page(const RequestHead& head) { return head.from_web_page() && trusted_origin_of(head).empty(); }

Reply allow_origin(Reply reply, std::string_view origin) {
    reply.allow_origin(origin);
    return reply;
}

Answer allow_origin(Answer answer, std::string_view origin) {
    if (answer.ready())
        answer.reply->allow_origin(origin);
    else
        answer.allowed_origin = origin;
    return answer;
}

HeadDecision answer_routed_head(const RequestHead& head) {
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

}  // namespace

HeadDecision answer_request_head(const RequestHead& head) {
    const std::string_view trusted_origin = trusted_origin_of(head);
    if (trusted_origin.empty()) {
        if (head.from_web_page()) return {Answer::now(Reply::fixed(403, web_page_refusal))};
        return answer_routed_head(head);
    }
    // The browser asks before it sends a start with its JSON content type; the permission names the route's method.
    if (head.is_cors_preflight()) {
        const std::string_view method = method_of_route_at(request_path(head.target()));
        if (!method.empty())
            return {Answer::now(allow_origin(Reply::fixed(204, {}, ReplyContentType::none).as_preflight_answer(method),
                                             trusted_origin))};
    }
    HeadDecision decision = answer_routed_head(head);
    if (decision.answer) decision.answer = allow_origin(std::move(*decision.answer), trusted_origin);
    return decision;
}

bool wants_start_body(const RequestHead& head) {
    if (refused_as_web_page(head)) return false;
    const RouteDecision decision = match_route(head.method(), request_path(head.target()));
    return decision.route == RouteId::start &&
           (!head.has_content_type() || is_json_content_type(head.content_type())) && !start_queue_full();
}

Answer answer_start_body(const RequestHead& head, std::string_view body) {
    StartParamsResult decoded = decode_start_params(body);
    if (!decoded.ok)
        return Answer::now(
            allow_origin(answer_start_failure(head, {RouteFailure::Kind::BodyInvalid, std::move(decoded.message)}),
                         trusted_origin_of(head)));
    return allow_origin(run_start(std::move(decoded.params)), trusted_origin_of(head));
}

Reply answer_unreadable_start_body(const RequestHead& head, std::string cause) {
    return allow_origin(answer_start_failure(head, {RouteFailure::Kind::BodyUnreadable, std::move(cause)}),
                        trusted_origin_of(head));
}

Reply busy_reply() { return Reply::fixed(503, busy_text).with_retry_after(std::chrono::seconds(1)); }

bool is_busy_reply(const Reply& reply) { return reply.status() == 503; }

std::string body_limit_description(std::size_t limit) {
    return "the body is longer than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace quorvan
