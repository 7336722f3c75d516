/*
 * Feeds request heads by hand, as a parser would, and checks what RequestHead concludes from the
 * method, the target and the header fields. Two parameterised tables decide whether a request
 * counts as coming from a web page: one varies the fields under an origin-form target, the other
 * sets an absolute-form target against them. The remaining tests cover counting and repetition of
 * fields, preflight detection and the expectation of a 100 response.
 */
#include "hub/http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

struct GateCase {
    std::vector<std::pair<std::string, std::string>> fields;
    bool from_web_page;
};

class WebPageGate : public testing::TestWithParam<GateCase> {};

// Each case adds its fields in order to a fresh head, and the verdict is read only after the last
// one. The reset then has to clear a refusal, or one web page request would taint the next request
// that uses the same head.
TEST_P(WebPageGate, RefusesBrowsersAndForeignHosts) {
    RequestHead head;
    head.set_method("GET");
    head.set_target("/ping");
    for (const auto& [name, value] : GetParam().fields) head.add_field(name, value);
    EXPECT_EQ(head.from_web_page(), GetParam().from_web_page);
    head.reset();
    EXPECT_FALSE(head.from_web_page()) << "a reset head starts clean";
}

// A head with no Host field passes, but an empty one is refused. Names compare without regard to
// case, and the port may be absent or 47890: 8080 is refused, and so is 478900, which a mere
// prefix match would let through. With two Host fields, one foreign value is enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Table, WebPageGate,
    testing::Values(
        // curl and desktop clients.
        GateCase{{}, false}, GateCase{{{"Host", "127.0.0.1"}}, false}, GateCase{{{"Host", "127.0.0.1:47890"}}, false},
        GateCase{{{"host", "localhost"}}, false}, GateCase{{{"HOST", "LocalHost:47890"}}, false},
        GateCase{{{":authority", "127.0.0.1:47890"}}, false},
        GateCase{{{"Sec-Fetch-Site", "none"}, {"User-Agent", "x"}}, false},
        // DNS rebinding: the browser sends the attacker's host name.
        GateCase{{{"Host", "evil.example:47890"}}, true}, GateCase{{{"Host", "localhost:8080"}}, true},
        GateCase{{{"Host", "127.0.0.1:478900"}}, true}, GateCase{{{"Host", "127.0.0.2:47890"}}, true},
        GateCase{{{"Host", ""}}, true}, GateCase{{{":authority", "[::1]:47890"}}, true},
        GateCase{{{"Host", "localhost.:47890"}}, true},
        GateCase{{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, true},
        // Browsers mark their requests.
        GateCase{{{"Origin", "null"}}, true}, GateCase{{{"origin", "http://127.0.0.1:47890"}}, true},
        GateCase{{{"Sec-Fetch-Site", "cross-site"}}, true}, GateCase{{{"sec-fetch-site", "same-origin"}}, true},
        GateCase{{{"Sec-Fetch-Site", ""}}, true}));

struct TargetCase {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    bool from_web_page;
};

class AbsoluteFormTarget : public testing::TestWithParam<TargetCase> {};

// The authority of an absolute-form target replaces the Host field, which cannot make it local again.
TEST_P(AbsoluteFormTarget, IsJudgedByItsAuthority) {
    RequestHead head;
    // The target goes in before the fields, so a Host field arriving later must not override the
    // authority already taken from it.
    head.set_target(GetParam().target);
    for (const auto& [name, value] : GetParam().fields) head.add_field(name, value);
    EXPECT_EQ(head.from_web_page(), GetParam().from_web_page);
}

INSTANTIATE_TEST_SUITE_P(Table, AbsoluteFormTarget,
                         testing::Values(TargetCase{"http://127.0.0.1:47890/ping", {{"Host", "evil.example"}}, false},
                                         TargetCase{"http://localhost", {{"Host", "127.0.0.1"}}, false},
                                         TargetCase{"http://evil.example/ping", {{"Host", "127.0.0.1"}}, true},
                                         TargetCase{"http://evil.example?/", {{"Host", "127.0.0.1"}}, true},
                                         TargetCase{"http://127.0.0.1@evil.example/", {{"Host", "127.0.0.1"}}, true},
                                         TargetCase{"http:///ping", {{"Host", "127.0.0.1"}}, true},
                                         // Origin form: the Host field decides.
                                         TargetCase{"/ping?http://evil.example/", {{"Host", "127.0.0.1"}}, false},
                                         // HTTP/2: ":authority" is judged whatever the path says.
                                         TargetCase{"http://127.0.0.1/ping", {{":authority", "evil.example"}}, true}));

TEST(RequestHead, CountsHostFieldsAndKeepsALoneOrigin) {
    RequestHead head;
    head.add_field(":authority", "127.0.0.1");
    head.add_field("Host", "127.0.0.1");
    head.add_field("Origin", "app://client");
    // Only Host is counted; :authority is judged as a host but does not add to this number.
    EXPECT_EQ(head.host_field_count(), 1u);
    EXPECT_EQ(head.origin(), "app://client");
    head.add_field("origin", "app://client");
    EXPECT_EQ(head.origin(), "") << "two Origin fields name no single sender";
    head.set_method("OPTIONS");
    // OPTIONS with Origin is not enough; the preflight also needs Access-Control-Request-Method.
    // It is then recognised even though the repeated Origin has left origin() empty.
    EXPECT_FALSE(head.is_cors_preflight());
    head.add_field("Access-Control-Request-Method", "POST");
    EXPECT_TRUE(head.is_cors_preflight());
}

TEST(RequestHead, KeepsTheFirstContentTypeAndNoticesExpectContinue) {
    RequestHead head;
    head.add_field("Content-Type", "application/json");
    head.add_field("content-type", "text/plain");
    head.add_field("Expect", "100-Continue");
    EXPECT_TRUE(head.has_content_type());
    EXPECT_EQ(head.content_type(), "application/json");
    EXPECT_TRUE(head.expects_continue());
    // The repeated Content-Type still counts as a field, although its value is ignored.
    EXPECT_EQ(head.field_count(), 3u);
}

}  // namespace
}  // namespace quorvan
