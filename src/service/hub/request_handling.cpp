#include "request_handling.hpp"

#include "allowed_digest.hpp"
#include "log_buffer.hpp"
#include "route_table.hpp"

namespace quorvan {

namespace {

// Any web page can send requests here, and a DNS-rebinding page can read the answers; desktop clients
// and curl send none of the headers that mark a browser.
constexpr std::string_view web_page_refusal = "Requests from web pages are not accepted";

Reply run_route(RouteId route) {
    switch (route) {
        case RouteId::ping: return Reply::fixed(200, AllowedDigest);
        case RouteId::start: return Reply::fixed(200, {});
        case RouteId::stop: return Reply::fixed(200, {});
        case RouteId::logs: return Reply::owned(200, render_logs(), ReplyContentType::text_plain);
    }
    return Reply::fixed(500, {});
}

}  // namespace

Reply answer_request(const RequestHead& head) {
    if (head.from_web_page()) return Reply::fixed(403, web_page_refusal);
    const RouteDecision decision = match_route(head.method(), request_path(head.target()));
    if (decision.route) return run_route(*decision.route);
    return Reply::owned(decision.failure.status(), decision.failure.body());
}

}  // namespace quorvan
