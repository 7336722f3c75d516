#include "hub/api/route_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvan {
namespace {

using Kind = RouteFailure::Kind;

struct MatchCase {
    std::string method;
    std::string target;
    std::optional<RouteId> route;  // or, when empty, a 405
};

class MatchRoute : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchRoute, TakesTheRouteOrAnswers405) {
    const MatchCase& c = GetParam();
    const RouteDecision decision = match_route(c.method, request_path(c.target));
    if (c.route) {
        ASSERT_TRUE(decision.route.has_value());
        EXPECT_EQ(*decision.route, *c.route);
    } else {
        EXPECT_FALSE(decision.route.has_value());
        EXPECT_EQ(decision.failure.status(), 405u);
        EXPECT_EQ(decision.failure.body(), "HTTP method not allowed");
    }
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
        MatchCase{"DELETE", "/stop", std::nullopt}, MatchCase{"POST", "/nothing", std::nullopt}));

struct StartFailureCase {
    Kind kind;
    unsigned status;
    std::string body;
};

class StartBodyFailure : public testing::TestWithParam<StartFailureCase> {};

// The start route's own failures outrank the 405s of the routes around it.
TEST_P(StartBodyFailure, OutranksTheOtherRoutes) {
    const StartFailureCase& c = GetParam();
    const RouteFailure failure{c.kind, "the cause"};
    const RouteDecision decision = match_route("POST", "/start", &failure);
    EXPECT_FALSE(decision.route.has_value());
    EXPECT_EQ(decision.failure.status(), c.status);
    EXPECT_EQ(decision.failure.body(), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StartBodyFailure,
    testing::Values(StartFailureCase{Kind::BadContentType, 415, "The request's content-type is not supported"},
                    StartFailureCase{Kind::BodyUnreadable, 400, "Request body read error: the cause"},
                    StartFailureCase{Kind::BodyInvalid, 400, "Request body deserialize error: the cause"}));

TEST(StartBodyFailure, DoesNotTouchOtherRequests) {
    const RouteFailure failure{Kind::BadContentType, {}};
    EXPECT_EQ(match_route("POST", "/stop", &failure).route, RouteId::stop);
    EXPECT_EQ(match_route("GET", "/start", &failure).failure.status(), 405u);
}

struct ChoiceCase {
    std::vector<Kind> oldest_first;
    Kind chosen;
    std::string chosen_cause;
};

class FailureChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(FailureChoice, RanksNoMatchLowestThen405ThenHigherStatusNewerWinningTies) {
    const ChoiceCase& c = GetParam();
    MergedFailure merged;
    int order = 0;
    for (const Kind kind : c.oldest_first) merged.merge({kind, "failure " + std::to_string(order++)});
    EXPECT_EQ(merged.choose().kind, c.chosen);
    EXPECT_EQ(merged.choose().cause, c.chosen_cause);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureChoice,
    testing::Values(ChoiceCase{{}, Kind::NoMatch, ""}, ChoiceCase{{Kind::NoMatch}, Kind::NoMatch, ""},
                    ChoiceCase{{Kind::NoMatch, Kind::NoMatch}, Kind::NoMatch, ""},
                    ChoiceCase{{Kind::NoMatch, Kind::WrongMethod}, Kind::WrongMethod, "failure 1"},
                    ChoiceCase{{Kind::WrongMethod, Kind::NoMatch}, Kind::WrongMethod, "failure 0"},
                    ChoiceCase{{Kind::WrongMethod, Kind::WrongMethod}, Kind::WrongMethod, "failure 1"},
                    ChoiceCase{{Kind::WrongMethod, Kind::BadContentType, Kind::NoMatch, Kind::WrongMethod},
                               Kind::BadContentType,
                               "failure 1"},
                    ChoiceCase{{Kind::BodyInvalid, Kind::BadContentType}, Kind::BadContentType, "failure 1"},
                    ChoiceCase{{Kind::BadContentType, Kind::BodyInvalid}, Kind::BadContentType, "failure 0"},
                    // Equal statuses: the newer failure wins.
                    ChoiceCase{{Kind::BodyUnreadable, Kind::BodyInvalid}, Kind::BodyInvalid, "failure 1"},
                    ChoiceCase{{Kind::BodyInvalid, Kind::BodyUnreadable}, Kind::BodyUnreadable, "failure 1"},
                    ChoiceCase{
                        {Kind::BodyInvalid, Kind::WrongMethod, Kind::WrongMethod}, Kind::BodyInvalid, "failure 0"}));

TEST(NoMatchFailure, HasNoBody) {
    const RouteFailure no_match{Kind::NoMatch, {}};
    EXPECT_EQ(no_match.status(), 404u);
    EXPECT_EQ(no_match.body(), "");
}

}  // namespace
}  // namespace quorvan
