#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

enum class RouteId : std::uint8_t { ping, start, stop, logs, status };

// The route that takes a request: the one whose method is the request's, exactly, and whose segment is the first
// segment of its path, byte for byte (no case folding, no percent-decoding; nothing after that segment counts).
// None for any other method (HEAD, OPTIONS and the like): the request is answered 405, whatever its path. A trusted
// page's CORS preflight (OPTIONS) is answered 204 before the table is asked (method_of_route_at).
// `path` is the request path without the query.
std::optional<RouteId> find_route(std::string_view method, std::string_view path);

// The method of the route that `path` names, whatever the request's method; empty when it names none. A CORS
// preflight is answered with it.
std::string_view method_of_route_at(std::string_view path);

// The path of a request target: origin form up to the query; absolute form without scheme and authority.
std::string_view request_path(std::string_view target);

// Why the route table refuses a request: no route takes it (405), or the start route's body rules failed (415 for
// its content type, 400 for a body that could not be read or decoded; these carry the cause text that follows
// their fixed wording).
struct RouteFailure {
    enum class Kind : std::uint8_t { WrongMethod, BadContentType, BodyUnreadable, BodyInvalid };
    Kind kind = Kind::WrongMethod;
    std::string cause;

    unsigned status() const;
    std::string body() const;
};

}  // namespace quorvan
