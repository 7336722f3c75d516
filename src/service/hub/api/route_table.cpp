#include "hub/api/route_table.hpp"

#include <utility>

namespace quorvan {

namespace {

struct Route {
    RouteId id;
    std::string_view method;
    std::string_view segment;
};

constexpr std::array<Route, 4> route_table{{
    {RouteId::ping, "GET", "ping"},
    {RouteId::start, "POST", "start"},
    {RouteId::stop, "POST", "stop"},
    {RouteId::logs, "GET", "logs"},
}};

bool is_higher_ranked(const RouteFailure& newer, const RouteFailure& older) {
    const unsigned newer_status = newer.status();
    const unsigned older_status = older.status();
    if (older_status == 404) return true;
    if (newer_status == 404) return false;
    if (older_status == 405) return true;
    if (newer_status == 405) return false;
    return newer_status >= older_status;
}

// The first segment of a path, which names the route.
std::string_view first_segment(std::string_view path) {
    const std::size_t cursor = !path.empty() && path.front() == '/' ? 1 : 0;
    const std::string_view rest = path.substr(cursor);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

unsigned RouteFailure::status() const {
    switch (kind) {
        case Kind::NoMatch: return 404;
        case Kind::WrongMethod: return 405;
        case Kind::BadContentType: return 415;
        case Kind::BodyUnreadable:
        case Kind::BodyInvalid: return 400;
    }
    return 500;
}

std::string RouteFailure::body() const {
    switch (kind) {
        case Kind::NoMatch: return {};
        case Kind::WrongMethod: return "HTTP method not allowed";
        case Kind::BadContentType: return "The request's content-type is not supported";
        case Kind::BodyUnreadable: return "Request body read error: " + cause;
        case Kind::BodyInvalid: return "Request body deserialize error: " + cause;
    }
    return {};
}

void MergedFailure::merge(RouteFailure failure) {
    // A NoMatch merged with anything else gives way to it, so only the other kinds are kept.
    if (failure.kind == RouteFailure::Kind::NoMatch) return;
    for (std::size_t i = count_; i > 0; --i) newest_first_[i] = std::move(newest_first_[i - 1]);
    newest_first_[0] = std::move(failure);
    ++count_;
}

const RouteFailure& MergedFailure::choose() const {
    if (count_ == 0) return no_match_;
    // Resolve the pairs from the innermost (oldest) outwards.
    const RouteFailure* chosen = &newest_first_[count_ - 1];
    for (std::size_t i = count_ - 1; i > 0; --i) {
        const RouteFailure& newer = newest_first_[i - 1];
        if (is_higher_ranked(newer, *chosen)) chosen = &newer;
    }
    return *chosen;
}

RouteDecision match_route(std::string_view method, std::string_view path, const RouteFailure* start_body_failure) {
    const std::string_view segment = first_segment(path);

    MergedFailure failures;
    for (const Route& route : route_table) {
        if (method != route.method) {
            failures.merge({RouteFailure::Kind::WrongMethod, {}});
            continue;
        }
        if (segment != route.segment) {
            failures.merge({RouteFailure::Kind::NoMatch, {}});
            continue;
        }
        if (route.id == RouteId::start && start_body_failure != nullptr) {
            failures.merge(*start_body_failure);
            continue;
        }
        return {route.id, {}};
    }
    return {std::nullopt, failures.choose()};
}

std::string_view method_of_route_at(std::string_view path) {
    const std::string_view segment = first_segment(path);
    for (const Route& route : route_table)
        if (segment == route.segment) return route.method;
    return {};
}

std::string_view request_path(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        // Absolute form: scheme "://" authority, then the path.
        const std::size_t scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            const std::size_t path_start = target.find('/', scheme_end + 3);
            const std::size_t query_start = target.find('?', scheme_end + 3);
            if (path_start == std::string_view::npos || path_start > query_start) return "/";
            target.remove_prefix(path_start);
        }
    }
    return target.substr(0, target.find('?'));
}

}  // namespace quorvan
