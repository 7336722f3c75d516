#include "hub/api/request_handling.hpp"

#include <utility>

#include "allowed_digest.hpp"
#include "hub/api/content_type_gate.hpp"
#include "hub/api/route_table.hpp"
#include "hub/api/start_params.hpp"
#include "hub/api/status_document.hpp"
#include "hub/http/limits.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "trusted_origins.hpp"

namespace quorvan {

// The version the status document names: the project's, given by the build.
constexpr std::string_view ServiceVersion = QUORVAN_SERVICE_VERSION;

// The service's own bound on the files a start reads must let the program it allows be read.
static_assert(AllowedSize <= Limits{}.max_verified_file_bytes);

namespace {

// Any web page can send requests here, and a DNS-rebinding page can read the answers; desktop clients
// and curl send none of the headers that mark a browser.
constexpr std::string_view web_page_refusal = "Requests from web pages are not accepted";

Reply answer_failure(const RouteFailure& failure) { return Reply::owned(failure.status(), failure.body()); }

// The built-in trusted origin that the request names as its sender; empty when it names none of them. Its page is
// let through the web page gate whatever its Sec-Fetch-* fields say, but never with a foreign host.
std::string_view trusted_origin_of(const RequestHead& head) {
    const std::string_view origin = head.origin();
    if (origin.empty() || head.names_foreign_host()) return {};
    for (const std::string_view trusted : TrustedOrigins)
        if (origin == trusted) return trusted;
    return {};
}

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

// What the head alone decides, in order: the web page gate, a trusted page's preflight, the route, and for a start
// its content type and the queue, which are judged before any byte of the body is read.
struct HeadPlan {
    enum class Step {
        refuse_web_page,
        answer_preflight,
        refuse_method,
        run_route,
        refuse_content_type,
        refuse_busy,
        read_start_body
    };
    Step step;
    RouteId route = RouteId::ping;
    std::string_view trusted_origin{};    // the page's, when it is trusted
    std::string_view preflight_method{};  // answer_preflight: the method the route takes
};

HeadPlan plan_head(const RequestHead& head, const BlockingWork& work) {
    using Step = HeadPlan::Step;
    const std::string_view trusted_origin = trusted_origin_of(head);
    if (trusted_origin.empty() && head.from_web_page()) return {.step = Step::refuse_web_page};
    const std::string_view path = request_path(head.target());
    // The browser asks before it sends a start with its JSON content type; the permission names the route's method.
    if (!trusted_origin.empty() && head.is_cors_preflight()) {
        const std::string_view method = method_of_route_at(path);
        if (!method.empty())
            return {.step = Step::answer_preflight, .trusted_origin = trusted_origin, .preflight_method = method};
    }
    const std::optional<RouteId> route = find_route(head.method(), path);
    if (!route) return {.step = Step::refuse_method, .trusted_origin = trusted_origin};
    if (*route != RouteId::start) return {.step = Step::run_route, .route = *route, .trusted_origin = trusted_origin};
    if (head.has_content_type() && !is_json_content_type(head.content_type()))
        return {.step = Step::refuse_content_type, .trusted_origin = trusted_origin};
    // A start that could not wait for a thread is refused before its body costs anything.
    if (work.start_queue_full()) return {.step = Step::refuse_busy, .trusted_origin = trusted_origin};
    return {.step = Step::read_start_body, .trusted_origin = trusted_origin};
}

}  // namespace

Answer ControlApi::run_route(RouteId route) {
    switch (route) {
        case RouteId::ping: return Answer::now(Reply::fixed(200, AllowedDigest));
        case RouteId::stop:
            return Answer::stopping(
                [this](const std::atomic<bool>&) { return Reply::owned(200, supervisor_.handle_stop()); });
        case RouteId::logs: return Answer::now(Reply::shared(200, log_.snapshot(), ReplyContentType::text_plain));
        // Answered here, on the thread that serves HTTP: the snapshot is read under the status lock alone, never
        // the child's lock that a start or stop in flight holds, and nothing goes through the blocking work.
        case RouteId::status:
            return Answer::now(Reply::owned(200, render_status_document(supervisor_.child_status(), ServiceVersion),
                                            ReplyContentType::application_json));
        case RouteId::start: break;
    }
    return Answer::now(Reply::fixed(500, {}));
}

Answer ControlApi::run_start(StartParams params) {
    auto unanswered = [this, path = params.path](std::chrono::milliseconds waited) {
        return Reply::owned(200, supervisor_.refuse_unanswered(path, waited));
    };
    return Answer::start(
        [this, params = std::move(params)](const std::atomic<bool>& withdrawn, VerifyingThread& thread) -> StartStep {
            Supervisor::StartVerdict verdict = supervisor_.begin_start(params.path, params.arg, &withdrawn, &thread);
            if (verdict.busy) return {busy_reply(), {}};
            if (!verdict.launch) return {Reply::owned(200, std::move(verdict.text)), {}};
            return {std::nullopt, [launch = std::move(verdict.launch)] {
                        Supervisor::LaunchAnswer answer = launch();
                        return answer.busy ? busy_reply() : Reply::owned(200, std::move(answer.text));
                    }};
        },
        std::move(unanswered));
}

HeadDecision ControlApi::answer_request_head(const RequestHead& head) {
    const HeadPlan plan = plan_head(head, work_);
    using Step = HeadPlan::Step;
    Answer answer = Answer::now(Reply::fixed(500, {}));
    switch (plan.step) {
        case Step::refuse_web_page: answer = Answer::now(Reply::fixed(403, web_page_refusal)); break;
        case Step::answer_preflight:
            answer =
                Answer::now(Reply::fixed(204, {}, ReplyContentType::none).as_preflight_answer(plan.preflight_method));
            break;
        case Step::refuse_method: answer = Answer::now(answer_failure({RouteFailure::Kind::WrongMethod, {}})); break;
        case Step::run_route: answer = run_route(plan.route); break;
        case Step::refuse_content_type:
            answer = Answer::now(answer_failure({RouteFailure::Kind::BadContentType, {}}));
            break;
        case Step::refuse_busy: answer = Answer::now(busy_reply()); break;
        case Step::read_start_body: return {};
    }
    return {allow_origin(std::move(answer), plan.trusted_origin)};
}

Answer ControlApi::answer_start_body(const RequestHead& head, std::string_view body) {
    StartParamsResult decoded = decode_start_params(body);
    if (!decoded.ok())
        return Answer::now(allow_origin(answer_failure({RouteFailure::Kind::BodyInvalid, std::move(decoded.message)}),
                                        trusted_origin_of(head)));
    return allow_origin(run_start(std::move(decoded.params)), trusted_origin_of(head));
}

Reply ControlApi::answer_unreadable_start_body(const RequestHead& head, std::string cause) {
    return allow_origin(answer_failure({RouteFailure::Kind::BodyUnreadable, std::move(cause)}),
                        trusted_origin_of(head));
}

Reply busy_reply() { return Reply::fixed(503, busy_text).with_retry_after(std::chrono::seconds(1)); }

bool is_busy_reply(const Reply& reply) { return reply.status() == 503; }

std::string body_limit_description(std::size_t limit) {
    return "the body is longer than the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace quorvan
