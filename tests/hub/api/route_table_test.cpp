#include "hub/api/route_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvan {
namespace {

using Kind = RouteFailure::Kind;

struct MatchCase {
    std::string method;
    std::string target;
    std::optional<RouteId> route;  // or, when empty, a 405
};

class MatchRoute : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchRoute, TakesTheRouteOrNone) {
    const MatchCase& c = GetParam();
    // Comparing optionals covers both mistakes at once: the wrong route, and a route found where
    // none is due.
    EXPECT_EQ(find_route(c.method, request_path(c.target)), c.route);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchRoute,
    testing::Values(
        // What each route takes: nothing after the first segment is examined, and the query is not path.
        MatchCase{"GET", "/ping", RouteId::ping}, MatchCase{"GET", "/ping/", RouteId::ping},
        MatchCase{"GET", "/ping/x", RouteId::ping}, MatchCase{"GET", "/ping?x=1", RouteId::ping},
        MatchCase{"GET", "ping", RouteId::ping}, MatchCase{"GET", "http://127.0.0.1:47890/ping?x", RouteId::ping},
        MatchCase{"POST", "/start", RouteId::start}, MatchCase{"POST", "/start/anything", RouteId::start},
        MatchCase{"POST", "/stop", RouteId::stop}, MatchCase{"POST", "/stop?now", RouteId::stop},
        MatchCase{"GET", "/logs", RouteId::logs}, MatchCase{"GET", "/logs/", RouteId::logs},
        MatchCase{"GET", "/status", RouteId::status}, MatchCase{"GET", "/status/x?y", RouteId::status},
        // Segments are compared byte for byte: no case folding, no percent-decoding, an empty first segment.
        MatchCase{"GET", "/Ping", std::nullopt}, MatchCase{"GET", "//ping", std::nullopt},
        MatchCase{"GET", "/p%69ng", std::nullopt}, MatchCase{"GET", "/", std::nullopt},
        MatchCase{"GET", "/nothing", std::nullopt}, MatchCase{"GET", "/pingx", std::nullopt},
        MatchCase{"GET", "", std::nullopt}, MatchCase{"GET", "*", std::nullopt},
        // Each route's method, exactly: never 404, never a HEAD-as-GET.
        MatchCase{"POST", "/ping", std::nullopt}, MatchCase{"GET", "/start", std::nullopt},
        MatchCase{"GET", "/stop", std::nullopt}, MatchCase{"POST", "/logs", std::nullopt},
        MatchCase{"OPTIONS", "/logs", std::nullopt}, MatchCase{"PUT", "/start", std::nullopt},
        MatchCase{"HEAD", "/ping", std::nullopt}, MatchCase{"get", "/ping", std::nullopt},
        MatchCase{"DELETE", "/stop", std::nullopt}, MatchCase{"POST", "/nothing", std::nullopt},
        MatchCase{"POST", "/status", std::nullopt}, MatchCase{"HEAD", "/status", std::nullopt},
        MatchCase{"GET", "/Status", std::nullopt}, MatchCase{"GET", "/statusx", std::nullopt}));

struct FailureCase {
    Kind kind;
    unsigned status;
    std::string body;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, IsAnsweredWithItsStatusAndText) {
    const FailureCase& c = GetParam();
    // Every kind gets a cause, but only the two 400 texts carry it. The 405 and 415 rows expect
    // fixed texts, so a cause given there must not show up in the body.
    const RouteFailure failure{c.kind, "the cause"};
    EXPECT_EQ(failure.status(), c.status);
    EXPECT_EQ(failure.body(), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Failure,
    testing::Values(FailureCase{Kind::WrongMethod, 405, "HTTP method not allowed"},
                    FailureCase{Kind::BadContentType, 415, "The request's content-type is not supported"},
                    FailureCase{Kind::BodyUnreadable, 400, "Request body read error: the cause"},
                    FailureCase{Kind::BodyInvalid, 400, "Request body deserialize error: the cause"}));

TEST(PreflightRoute, IsNamedByThePathAlone) {
    EXPECT_EQ(method_of_route_at("/start/x"), "POST");
    EXPECT_EQ(method_of_route_at("/logs"), "GET");
    EXPECT_EQ(method_of_route_at("/status"), "GET");
    EXPECT_EQ(method_of_route_at("/Ping"), "");
    EXPECT_EQ(method_of_route_at("/"), "");
}

}  // namespace
}  // namespace quorvan
