#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

enum class RouteId : std::uint8_t { ping, start, stop, logs };

// Why one route declined a request. The body kinds carry the cause text that follows their fixed wording.
struct RouteFailure {
    enum class Kind : std::uint8_t { NoMatch, WrongMethod, BadContentType, BodyUnreadable, BodyInvalid };
    Kind kind = Kind::NoMatch;
    std::string cause;

    unsigned status() const;
    // The response body; empty for NoMatch, which never reaches a client.
    std::string body() const;
};

// The failures of the routes tried so far, merged: a lone NoMatch, or the non-NoMatch failures newest first
// (the merge forms pairs (new, earlier), so a chain of pairs is a newest-first list).
class MergedFailure {
public:
    void merge(RouteFailure failure);
    // The failure to answer with: 404 ranks lowest, then 405, otherwise the higher status, newer wins a tie.
    const RouteFailure& choose() const;

private:
    std::array<RouteFailure, 4> newest_first_;
    std::size_t count_ = 0;
    RouteFailure no_match_;
};

struct RouteDecision {
    std::optional<RouteId> route;  // the route that takes the request
    RouteFailure failure;          // otherwise what to answer with
};

// Walks the route table in order: ping, start, stop, logs. `path` is the request path without the query.
// `start_body_failure` is how the start route's body rules failed once the transport has applied them; without
// it a request that reaches the start route's body rules is taken by the start route.
RouteDecision match_route(std::string_view method, std::string_view path,
                          const RouteFailure* start_body_failure = nullptr);

// The method of the route that `path` names, whatever the request's method; empty when it names none. A CORS
// preflight is answered with it.
std::string_view method_of_route_at(std::string_view path);

// The path of a request target: origin form up to the query; absolute form without scheme and authority.
std::string_view request_path(std::string_view target);

}  // namespace quorvan
