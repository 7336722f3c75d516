#include "hub/api/route_table.hpp"

#include <array>

namespace quorvan {

namespace {

struct Route {
    RouteId id;
    std::string_view method;
    std::string_view segment;
};

constexpr std::array<Route, 5> route_table{{
    {RouteId::ping, "GET", "ping"},
    {RouteId::start, "POST", "start"},
    {RouteId::stop, "POST", "stop"},
    {RouteId::logs, "GET", "logs"},
    {RouteId::status, "GET", "status"},
}};

// The first segment of a path, which names the route.
std::string_view first_segment(std::string_view path) {
    const std::size_t cursor = !path.empty() && path.front() == '/' ? 1 : 0;
    const std::string_view rest = path.substr(cursor);
    return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<RouteId> find_route(std::string_view method, std::string_view path) {
    const std::string_view segment = first_segment(path);
    for (const Route& route : route_table)
        if (method == route.method && segment == route.segment) return route.id;
    return std::nullopt;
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

unsigned RouteFailure::status() const {
    switch (kind) {
        case Kind::WrongMethod: return 405;
        case Kind::BadContentType: return 415;
        case Kind::BodyUnreadable:
        case Kind::BodyInvalid: return 400;
    }
    return 500;
}

std::string RouteFailure::body() const {
    switch (kind) {
        case Kind::WrongMethod: return "HTTP method not allowed";
        case Kind::BadContentType: return "The request's content-type is not supported";
        case Kind::BodyUnreadable: return "Request body read error: " + cause;
        case Kind::BodyInvalid: return "Request body deserialize error: " + cause;
    }
    return {};
}

}  // namespace quorvan
