// Black-box tests of the control endpoint over real sockets, HTTP/1.x and h2c alike.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "allowed_digest.hpp"
#include "support/endpoint_server.hpp"
#include "support/http_client.hpp"
#include "trusted_origins.hpp"

namespace quorvan::testing {
namespace {

const std::string digest = expected_allowed_digest();

const std::string text_utf8 = "text/plain; charset=utf-8";
const std::string not_allowed = "HTTP method not allowed";
const std::string web_page_refusal = "Requests from web pages are not accepted";

// --- HTTP/1.1 ---

struct Http1Case {
    std::string request;
    std::string reply;
};

class Http1Exchange : public ::testing::TestWithParam<Http1Case> {};

TEST_P(Http1Exchange, AnswersWithExactBytes) { EXPECT_EQ(exchange_http1(GetParam().request), GetParam().reply); }

std::string get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + fields + "\r\n";
}

std::string start_request(const std::string& path) {
    const std::string body = "{\"path\":\"" + path + "\",\"arg\":\"\"}";
    return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string method_not_allowed = http1_reply("405 Method Not Allowed", text_utf8, not_allowed);
const std::string forbidden = http1_reply("403 Forbidden", text_utf8, web_page_refusal);

INSTANTIATE_TEST_SUITE_P(
    Routes, Http1Exchange,
    ::testing::Values(
        Http1Case{get("/ping"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{get("/ping/"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{get("/ping/x"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{get("/ping?x=1"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", http1_reply("200 OK", text_utf8, digest)},
        Http1Case{"POST /stop HTTP/1.1\r\nHost: localhost\r\n\r\n", http1_reply("200 OK", text_utf8, "")},
        // A body on stop is read past and ignored.
        Http1Case{"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
                  http1_reply("200 OK", text_utf8, "")},
        Http1Case{"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                  http1_reply("200 OK", text_utf8, "")},
        // Whatever the path, a request no route takes is a 405.
        Http1Case{get("/Ping"), method_not_allowed}, Http1Case{get("//ping"), method_not_allowed},
        Http1Case{get("/p%69ng"), method_not_allowed}, Http1Case{get("/"), method_not_allowed},
        Http1Case{get("/nothing"), method_not_allowed}, Http1Case{get("/start"), method_not_allowed},
        Http1Case{get("/stop"), method_not_allowed},
        Http1Case{"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        Http1Case{"POST /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        Http1Case{"OPTIONS /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        Http1Case{"PUT /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", method_not_allowed},
        // The status route takes GET alone, like ping and logs (its answers: status_endpoint_test.cpp).
        Http1Case{"POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        Http1Case{"PUT /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", method_not_allowed},
        Http1Case{"OPTIONS /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        Http1Case{get("/Status"), method_not_allowed}, Http1Case{get("/statusx"), method_not_allowed},

        // Web pages are refused before any route is tried.
        Http1Case{get("/ping", "Origin: http://evil.example\r\n"), forbidden},
        Http1Case{"GET /ping HTTP/1.1\r\nHost: evil.example:47890\r\n\r\n", forbidden},
        Http1Case{get("/stop", "Sec-Fetch-Site: cross-site\r\n"), forbidden},
        Http1Case{get("/status", "Origin: http://evil.example\r\n"), forbidden},
        Http1Case{"POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", forbidden},
        Http1Case{get("/ping", "Sec-Fetch-Site: none\r\n"), http1_reply("200 OK", text_utf8, digest)}));

// --- Host rules (HTTP/1.1) ---

const std::string bad_request_closed = http1_reply("400 Bad Request", "", "", "connection: close\r\n");

INSTANTIATE_TEST_SUITE_P(
    HostRules, Http1Exchange,
    ::testing::Values(
        // Which host a request is for must be known, once.
        Http1Case{"GET /ping HTTP/1.1\r\n\r\n", bad_request_closed},
        Http1Case{"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", bad_request_closed},
        Http1Case{"GET /ping HTTP/1.0\r\n\r\n", http1_reply("200 OK", text_utf8, digest, "connection: close\r\n")},
        Http1Case{"GET /ping HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", bad_request_closed},
        // An absolute-form target names the host itself; the Host field is then only counted.
        Http1Case{"GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", forbidden},
        Http1Case{"GET http://127.0.0.1@evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", forbidden},
        Http1Case{"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                  http1_reply("200 OK", text_utf8, digest)},
        Http1Case{"GET http://localhost?x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method_not_allowed},
        // One empty line before a request line is ignored, not two.
        Http1Case{"\r\n" + get("/ping"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{"\n" + get("/ping"), http1_reply("200 OK", text_utf8, digest)},
        Http1Case{"\r\n\r\n" + get("/ping"), bad_request_closed}));

TEST(Http1, IgnoresTheEmptyLineSomeClientsSendAfterABody) {
    Connection connection;
    connection.send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}\r\n" + get("/ping") + "\r");
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, ""));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    // The empty line may arrive split, its CR first.
    ::usleep(20'000);
    connection.send("\n" + get("/ping"));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
}

// --- Trusted application origins (the test build trusts one) ---

static_assert(TrustedOrigins.size() == 1, "the tests' build trusts exactly one origin");
const std::string trusted_origin(TrustedOrigins[0]);
const std::string from_trusted_page =
    "Origin: " + trusted_origin + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n";
const std::string readable_by_trusted_page = "access-control-allow-origin: " + trusted_origin + "\r\nvary: Origin\r\n";

std::string preflight(const std::string& target, const std::string& origin) {
    return "OPTIONS " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nOrigin: " + origin +
           "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
           "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n";
}

std::string preflight_answer(const std::string& method) {
    return "HTTP/1.1 204 No Content\r\ndate: <date>\r\n" + readable_by_trusted_page +
           "access-control-allow-methods: " + method +
           "\r\naccess-control-allow-headers: content-type\r\naccess-control-max-age: 600\r\n\r\n";
}

std::string start_from_trusted_page(const std::string& content_type) {
    const std::string body = R"({"path":"/nonexistent/quorvan","arg":""})";
    return "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + from_trusted_page + "Content-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    TrustedOrigin, Http1Exchange,
    ::testing::Values(
        Http1Case{get("/ping", from_trusted_page), http1_reply("200 OK", text_utf8, digest, readable_by_trusted_page)},
        Http1Case{preflight("/start", trusted_origin), preflight_answer("POST")},
        Http1Case{preflight("/logs/x?y", trusted_origin), preflight_answer("GET")},
        Http1Case{preflight("/status", trusted_origin), preflight_answer("GET")},
        // A start is answered after its work, off the threads that serve HTTP; its answer is still readable.
        Http1Case{start_from_trusted_page("application/json"),
                  http1_reply("200 OK", text_utf8, refusal_of_missing_file(), readable_by_trusted_page)},
        Http1Case{start_from_trusted_page("text/plain"),
                  http1_reply("415 Unsupported Media Type", text_utf8, "The request's content-type is not supported",
                              readable_by_trusted_page)},
        // No route there, or not a preflight: the usual 405, readable by the page.
        Http1Case{preflight("/nothing", trusted_origin),
                  http1_reply("405 Method Not Allowed", text_utf8, not_allowed, readable_by_trusted_page)},
        Http1Case{"OPTIONS /start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + trusted_origin + "\r\n\r\n",
                  http1_reply("405 Method Not Allowed", text_utf8, not_allowed, readable_by_trusted_page)},
        // Any other page, however close its origin, and the trusted one sent to a foreign host.
        Http1Case{preflight("/start", "null"), forbidden},
        Http1Case{preflight("/start", trusted_origin + "/"), forbidden},
        Http1Case{preflight("/start", "http://APP.quorvan.test:47899"), forbidden},
        Http1Case{get("/ping", "Origin: http://app.quorvan.test:47898\r\n"), forbidden},
        Http1Case{get("/ping", "Origin: " + trusted_origin + "\r\nOrigin: " + trusted_origin + "\r\n"), forbidden},
        Http1Case{"GET /ping HTTP/1.1\r\nHost: app.quorvan.test:47890\r\n" + from_trusted_page + "\r\n", forbidden}));

TEST(Http1, AnswersPipelinedRequestsInOrder) {
    Connection connection;
    connection.send(get("/ping") + "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" +
                    "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                    "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/ping/again"));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), method_not_allowed);
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, ""));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, ""));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
}

TEST(Http1, AnswersHeadWithoutABody) {
    Connection connection;
    connection.send(
        "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        "close\r\n\r\n");
    const std::string answers = connection.read_until_closed();
    const std::string head_answer =
        "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n"
        "date: <date>\r\n\r\n";
    const std::size_t split = answers.find("HTTP/1.1 200");
    ASSERT_NE(split, std::string::npos) << answers;
    EXPECT_EQ(with_date_masked(answers.substr(0, split)), head_answer);
    EXPECT_EQ(with_date_masked(answers.substr(split)),
              http1_reply("200 OK", text_utf8, digest, "connection: close\r\n"));
}

TEST(Http1, KeepsTheConnectionForFurtherRequests) {
    Connection connection;
    for (int i = 0; i < 3; ++i) {
        connection.send(get("/ping"));
        EXPECT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    }
    EXPECT_FALSE(connection.closed_by_server(std::chrono::milliseconds(200)));
}

TEST(Http1, AnswersHttp10AndClosesUnlessAskedToKeepAlive) {
    EXPECT_EQ(exchange_http1_until_closed("GET /ping HTTP/1.0\r\n\r\n"),
              http1_reply("200 OK", text_utf8, digest, "connection: close\r\n"));

    Connection kept;
    kept.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(with_date_masked(kept.read_http1_response()),
              http1_reply("200 OK", text_utf8, digest, "connection: keep-alive\r\n"));
    kept.send("GET /ping/x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(with_date_masked(kept.read_until_closed()),
              http1_reply("200 OK", text_utf8, digest, "connection: close\r\n"));
}

TEST(Http1, ClosesAfterAnsweringConnectionClose) {
    EXPECT_EQ(exchange_http1_until_closed("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" +
                                          get("/ping")),
              http1_reply("200 OK", text_utf8, digest, "connection: close\r\n"));
}

TEST(Http1, RefusesOversizedHeadsAndClosesTheConnection) {
    std::string many_fields;
    for (int i = 0; i < 101; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    const std::string long_field = "X-Long: " + std::string(17 * 1024, 'a') + "\r\n";
    for (const std::string& fields : {many_fields, long_field}) {
        EXPECT_EQ(exchange_http1_until_closed(get("/ping", fields)),
                  http1_reply("431 Request Header Fields Too Large", "", "", "connection: close\r\n"));
    }
    std::string hundred_fields;
    for (int i = 0; i < 99; ++i) hundred_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(exchange_http1(get("/ping", hundred_fields)), http1_reply("200 OK", text_utf8, digest));
}

TEST(Http1, RefusesMalformedRequests) {
    EXPECT_EQ(exchange_http1_until_closed("NOT AN HTTP REQUEST\r\n\r\n"),
              http1_reply("400 Bad Request", "", "", "connection: close\r\n"));
}

TEST(Http1, RefusedRequestThatAwaitsContinueIsAnsweredAndClosed) {
    EXPECT_EQ(exchange_http1_until_closed(
                  "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"),
              http1_reply("405 Method Not Allowed", text_utf8, not_allowed, "connection: close\r\n"));
}

// A body whose end cannot be found must not be read as the next request: the hidden request is never answered.
TEST(Http1, RefusesBodiesThatCannotBeFramed) {
    const std::string hidden = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string fields;
        std::string status;
    };
    const Case cases[] = {
        {"Transfer-Encoding: gzip\r\n", "501 Not Implemented"},
        {"Transfer-Encoding: chunked, gzip\r\n", "501 Not Implemented"},
        {"Transfer-Encoding: identity\r\n", "501 Not Implemented"},
        {"Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", "400 Bad Request"},
        // Chunked applied twice, in one field or across two: the parser would take the first as bodiless.
        {"Transfer-Encoding: chunked, chunked\r\n", "400 Bad Request"},
        {"Transfer-Encoding: Chunked ,chunked\r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string answer =
            exchange_http1_until_closed("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + hidden);
        const std::string status_line = "HTTP/1.1 " + c.status;
        EXPECT_EQ(answer.substr(0, status_line.size()), status_line) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    }
}

// A body on a route that reads none is discarded, within the body limit, and the request is answered.
TEST(Http1, AnswersARouteThatReadsNoBodyWhateverTheBodyHolds) {
    Connection within;
    within.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked(std::string(4096, 'x'), 1000) + get("/ping"));
    EXPECT_EQ(with_date_masked(within.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    EXPECT_EQ(with_date_masked(within.read_http1_response()), http1_reply("200 OK", text_utf8, digest));

    EXPECT_EQ(
        exchange_http1_until_closed("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunked(std::string(1024 * 1024 + 1, 'x'), 64 * 1024)),
        http1_reply("200 OK", text_utf8, digest, "connection: close\r\n"));
}

std::string unreadable_start_body(const std::string& cause) {
    return http1_reply("400 Bad Request", text_utf8, "Request body read error: " + cause, "connection: close\r\n");
}

// A client that ends its side in the middle of a request: a head cut short is not answered, a body cut short is
// answered 400 without running its route; then the connection ends and the service goes on serving.
TEST(Http1, EndsAConnectionWhoseRequestIsCutShortByTheClient) {
    const std::string body_cut = unreadable_start_body("the client ended the connection before the end of the body");
    struct Case {
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"GET /ping HTTP/1.1\r\nHost: 127.0", ""},
        {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"pa", body_cut},
        {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", body_cut},
        {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", body_cut},
        {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0", body_cut},
        {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT", body_cut},
        {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: x",
         bad_request_closed},
        {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nab", bad_request_closed},
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5;e=", bad_request_closed},
        {"HEAD /logs HTTP/1.0\r\nContent-Length: 5\r\n\r\n", bad_request_closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Connection connection;
        connection.send(c.request);
        ::shutdown(connection.descriptor(), SHUT_WR);
        EXPECT_EQ(with_date_masked(connection.read_until_closed()), c.answer);
        EXPECT_EQ(exchange_http1(get("/ping")), http1_reply("200 OK", text_utf8, digest));
    }
}

// A client that ends its side right after whole requests (`printf ... | nc -N`: a half-close) still reads its
// answers: each request is carried out and answered, then the connection ends. The one exception is a start over
// HTTP/1, whose client then counts as gone: it is dropped, unanswered. Over HTTP/2 only a reset stream or the end of
// the connection withdraws a start, so a start followed by the client's FIN is answered too.
TEST(HalfClose, WholeRequestsAreCarriedOutAndAnsweredButAnHttp1Start) {
    const std::string missing = "/nonexistent/quorvan-test-program";
    const std::string missing_body = "{\"path\":\"" + missing + "\",\"arg\":\"\"}";
    const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string stopped = http1_reply("200 OK", text_utf8, "");
    const std::string pinged = http1_reply("200 OK", text_utf8, digest);
    // The log's body is whatever the run has logged: only its head's start is compared.
    const std::string log_head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n";
    struct Expected {
        std::string status;
        std::string body;  // for HTTP/1 the whole answer; a log answer's starts so
    };
    struct Case {
        const char* name;
        std::string http1_requests;
        std::vector<std::string> http1_answers;
        std::vector<Http2Request> http2_requests;
        std::vector<Expected> http2_answers;
    };
    const Case cases[] = {
        {"ping", get("/ping"), {pinged}, {{"GET", "/ping", {}, ""}}, {{"200", digest}}},
        {"logs", get("/logs"), {log_head}, {{"GET", "/logs", {}, ""}}, {{"200", ""}}},
        {"stop", stop, {stopped}, {{"POST", "/stop", {}, ""}}, {{"200", ""}}},
        {"stop with a body",
         "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
         {stopped},
         {{"POST", "/stop", {}, "hello"}},
         {{"200", ""}}},
        {"a request no route takes",
         get("/nothing"),
         {method_not_allowed},
         {{"GET", "/nothing", {}, ""}},
         {{"405", not_allowed}}},
        {"start",
         start_request(missing),
         {},
         {{"POST", "/start", {}, missing_body}},
         {{"200", refusal_of_missing_file()}}},
        {"ping, stop and ping pipelined",
         get("/ping") + stop + get("/ping"),
         {pinged, stopped, pinged},
         {{"GET", "/ping", {}, ""}, {"POST", "/stop", {}, ""}, {"GET", "/ping", {}, ""}},
         {{"200", digest}, {"200", ""}, {"200", digest}}},
        // Carried out, the stop ends the client's side for what follows: the start behind it is dropped.
        {"stop then start pipelined",
         stop + start_request(missing),
         {stopped},
         {{"POST", "/stop", {}, ""}, {"POST", "/start", {}, missing_body}},
         {{"200", ""}, {"200", refusal_of_missing_file()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("HTTP/1.1");
            Connection connection;
            connection.send(c.http1_requests);
            ::shutdown(connection.descriptor(), SHUT_WR);
            for (const std::string& expected : c.http1_answers) {
                std::string answer = "no answer: the connection ended";
                try {
                    answer = with_date_masked(connection.read_http1_response());
                } catch (const std::runtime_error&) {
                }
                EXPECT_EQ(expected == log_head ? answer.substr(0, log_head.size()) : answer, expected);
            }
            EXPECT_EQ(connection.read_until_closed(), "") << "nothing but the answers";
            EXPECT_TRUE(connection.closed_by_server()) << "the connection ends after the answers";
        }
        {
            SCOPED_TRACE("HTTP/2");
            const std::vector<Http2Response> answers = http2_exchange(c.http2_requests, true);
            ASSERT_EQ(answers.size(), c.http2_answers.size());
            for (std::size_t i = 0; i < answers.size(); ++i) {
                EXPECT_FALSE(answers[i].reset);
                ASSERT_FALSE(answers[i].fields.empty()) << "stream " << i << " was not answered";
                EXPECT_EQ(answers[i].fields[0].second, c.http2_answers[i].status);
                if (c.http2_requests[i].path != "/logs") {
                    EXPECT_EQ(answers[i].body, c.http2_answers[i].body);
                }
            }
        }
    }
}

// A body whose chunk framing breaks after the head was taken: no route runs, the answer is a 400 (the start route's
// says why), and what follows the broken body is never read as a request.
TEST(Http1, RefusesBrokenChunkFramingOnEveryRoute) {
    const std::string next = get("/ping");
    struct Framing {
        std::string body;
        std::string cause;
    };
    const Framing framings[] = {
        {"10000000000000000\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n", "bad chunk"},  // over 64 bits
        {"zz\r\nhello\r\n0\r\n\r\n", "bad chunk"},
        {"5\r\nhelloXX0\r\n\r\n", "bad chunk"},  // the data is longer than its size
        {"5;=x\r\nhello\r\n0\r\n\r\n", "bad chunk extension"},
        {"5\r\nhello\r\n0\r\nno colon\r\n\r\n", "bad field"},
        // A size line over the default limit (4 KiB), here of zeros before its digit.
        {std::string(8 * 1024, '0') + "5\r\nhello\r\n0\r\n\r\n",
         "a chunk size line is longer than the limit of 4096 bytes"},
    };
    const std::string routes[] = {"GET /ping", "POST /stop", "GET /logs", "POST /nothing", "POST /start"};
    for (const Framing& framing : framings) {
        for (const std::string& route : routes) {
            SCOPED_TRACE(route + " with " + framing.body.substr(0, 40));
            EXPECT_EQ(
                exchange_http1_until_closed(
                    route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + framing.body + next),
                route == "POST /start" ? unreadable_start_body(framing.cause) : bad_request_closed);
        }
    }
}

// --- HTTP/2 with prior knowledge ---

Fields h2_reply(const std::string& status, const std::string& content_type, const std::string& body) {
    Fields fields{{":status", status}};
    if (!content_type.empty()) fields.emplace_back("content-type", content_type);
    fields.emplace_back("content-length", std::to_string(body.size()));
    fields.emplace_back("date", "<date>");
    return fields;
}

struct Http2Case {
    Http2Request request;
    std::string status;
    std::string content_type;
    std::string body;
};

class Http2Exchange : public ::testing::TestWithParam<Http2Case> {};

TEST_P(Http2Exchange, AnswersLikeHttp1) {
    const Http2Case& c = GetParam();
    const std::vector<Http2Response> responses = http2_exchange({c.request});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_FALSE(responses[0].reset);
    EXPECT_EQ(with_date_masked(responses[0].fields), h2_reply(c.status, c.content_type, c.body));
    EXPECT_EQ(responses[0].body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Http2Exchange,
    ::testing::Values(
        Http2Case{{"GET", "/ping", {}, ""}, "200", text_utf8, digest},
        Http2Case{{"GET", "/ping?x=1", {}, ""}, "200", text_utf8, digest},
        Http2Case{{"POST", "/stop", {}, "ignored body"}, "200", text_utf8, ""},
        Http2Case{{"GET", "//ping", {}, ""}, "405", text_utf8, not_allowed},
        Http2Case{{"POST", "/ping", {}, ""}, "405", text_utf8, not_allowed},

        Http2Case{{"OPTIONS", "/logs", {}, ""}, "405", text_utf8, not_allowed},
        Http2Case{{"POST", "/status", {}, ""}, "405", text_utf8, not_allowed},
        Http2Case{{"GET", "/status", {{"origin", "http://evil.example"}}, ""}, "403", text_utf8, web_page_refusal},
        Http2Case{{"GET", "/ping", {{"origin", "http://evil.example"}}, ""}, "403", text_utf8, web_page_refusal},
        Http2Case{{"GET", "/ping", {{":authority", "evil.example:47890"}}, ""}, "403", text_utf8, web_page_refusal},
        Http2Case{{"GET", "/ping", {{":authority", "localhost:47890"}}, ""}, "200", text_utf8, digest}));

TEST(Http2, ServesTrustedOriginsAndTheirPreflightsOnly) {
    const Fields trusted_page{{"origin", trusted_origin}, {"sec-fetch-site", "cross-site"}};
    Fields preflight_fields = trusted_page;
    preflight_fields.emplace_back("access-control-request-method", "POST");
    Fields from_null = preflight_fields;
    from_null[0].second = "null";
    const std::vector<Http2Response> responses = http2_exchange({{"GET", "/ping", trusted_page, ""},
                                                                 {"OPTIONS", "/start", preflight_fields, ""},
                                                                 {"OPTIONS", "/start", from_null, ""},
                                                                 {"OPTIONS", "/start", {}, ""}});
    ASSERT_EQ(responses.size(), 4u);
    Fields readable = h2_reply("200", text_utf8, digest);
    readable.emplace_back("access-control-allow-origin", trusted_origin);
    readable.emplace_back("vary", "Origin");
    EXPECT_EQ(with_date_masked(responses[0].fields), readable);
    const Fields preflight_answer{{":status", "204"},
                                  {"date", "<date>"},
                                  {"access-control-allow-origin", trusted_origin},
                                  {"vary", "Origin"},
                                  {"access-control-allow-methods", "POST"},
                                  {"access-control-allow-headers", "content-type"},
                                  {"access-control-max-age", "600"}};
    EXPECT_EQ(with_date_masked(responses[1].fields), preflight_answer);
    EXPECT_EQ(responses[1].body, "");
    EXPECT_EQ(with_date_masked(responses[2].fields), h2_reply("403", text_utf8, web_page_refusal));
    EXPECT_EQ(with_date_masked(responses[3].fields), h2_reply("405", text_utf8, not_allowed));
}

TEST(Http2, AnswersHeadWithoutABody) {
    const std::vector<Http2Response> responses =
        http2_exchange({{"HEAD", "/ping", {}, ""}, {"HEAD", "/status", {}, ""}});
    for (const Http2Response& response : responses) {
        EXPECT_EQ(with_date_masked(response.fields), h2_reply("405", text_utf8, not_allowed));
        EXPECT_EQ(response.body, "");
    }
}

TEST(Http2, AnswersConcurrentStreamsOnOneConnection) {
    std::vector<Http2Request> requests;
    for (int i = 0; i < 30; ++i)
        requests.push_back({i % 3 == 2 ? "PUT" : "GET", i % 3 == 1 ? "/logs" : "/ping", {}, ""});
    const std::vector<Http2Response> responses = http2_exchange(requests);
    for (std::size_t i = 0; i < responses.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(responses[i].fields.empty());
        EXPECT_EQ(responses[i].fields[0].second, i % 3 == 2 ? "405" : "200");
        if (i % 3 != 1) {
            EXPECT_EQ(responses[i].body, i % 3 == 0 ? digest : not_allowed);
        }
    }
}

// The log's content belongs to the supervision tests; here only the form of its reply.
TEST(Logs, AnswersWithExactlyOneContentTypeOverBothProtocols) {
    Connection connection;
    connection.send(get("/logs"));
    const std::string answer = connection.read_http1_response();
    const std::size_t body_at = answer.find("\r\n\r\n") + 4;
    const std::string body = answer.substr(body_at);
    EXPECT_EQ(with_date_masked(answer), http1_reply("200 OK", "text/plain", body));

    const std::vector<Http2Response> responses = http2_exchange({{"GET", "/logs", {}, ""}});
    EXPECT_EQ(with_date_masked(responses.at(0).fields), h2_reply("200", "text/plain", responses[0].body));
}

// --- Timeouts, on a host of their own whose timeouts are short ---

constexpr auto head_timeout = std::chrono::milliseconds(200);
constexpr auto idle_timeout = std::chrono::milliseconds(2000);

const std::string http2_preface =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);

// A HEADERS frame on stream 1 for GET /ping; without END_HEADERS the head waits for a CONTINUATION frame.
std::string http2_get_ping(bool whole_head) {
    const std::string authority = "127.0.0.1:47890";
    const std::string block =
        std::string("\x82\x86\x04\x05/ping\x01") + static_cast<char>(authority.size()) + authority;
    std::string frame{'\0', '\0',  static_cast<char>(block.size()), '\x01', whole_head ? '\x05' : '\x01', '\0', '\0',
                      '\0', '\x01'};
    return frame + block;
}

struct TimeoutCase {
    std::string name;
    std::string sent;
    bool answered;
    bool idle;  // closed for idleness (else for a late head)
    // On HTTP/2, the last stream id the closing GOAWAY names; HTTP/1 connections have none.
    std::optional<std::uint32_t> goaway_last_stream = std::nullopt;
};

struct Http2Frame {
    std::uint8_t type;
    std::uint32_t stream_id;
    std::string payload;
};

std::uint32_t big_endian_32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes.substr(0, 4)) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// The server's frames, in order; a frame cut off by the end of the bytes is left out.
std::vector<Http2Frame> http2_frames_of(const std::string& bytes) {
    std::vector<Http2Frame> frames;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = big_endian_32(std::string(1, '\0') + bytes.substr(at, 3));
        if (at + 9 + length > bytes.size()) break;
        frames.push_back({static_cast<std::uint8_t>(bytes[at + 3]),
                          big_endian_32(bytes.substr(at + 5, 4)) & 0x7fffffffU, bytes.substr(at + 9, length)});
        at += 9 + length;
    }
    return frames;
}

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {
protected:
    static void SetUpTestSuite() {
        if (external_server()) return;
        host_ = start_hub_host({"--head-timeout-ms", std::to_string(head_timeout.count()), "--idle-timeout-ms",
                                std::to_string(idle_timeout.count())});
    }
    static void TearDownTestSuite() {
        if (host_.pid > 0) stop_process(host_.pid);
    }
    void SetUp() override {
        if (external_server()) GTEST_SKIP() << "the external server's timeouts are its own";
        ASSERT_NE(host_.port, 0) << "the hub host did not start serving";
    }
    static HubHost host_;
};

HubHost Timeouts::host_;

// A client that owes its head is closed once the head's time has passed, one that has its answer once the idle
// time has; a complete request is answered meanwhile. The server's deadlines start after the connect began, so
// the lower bounds hold on any machine; the head's upper bound leaves the idle time's length as slack.
TEST_P(Timeouts, CloseTheConnectionAfterTheirTime) {
    const TimeoutCase& c = GetParam();
    const auto began = std::chrono::steady_clock::now();
    Connection connection(host_.port);
    connection.send(c.sent);
    const std::string received = connection.read_until_closed();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(received.find(digest) != std::string::npos, c.answered) << received.substr(0, 300);
    if (c.idle) {
        EXPECT_GE(took, idle_timeout);
    } else {
        EXPECT_GE(took, head_timeout);
        EXPECT_LT(took, idle_timeout) << "a late head is held to the head's time, not the idle time";
    }
    if (!c.goaway_last_stream) return;
    // The last frame before the end: GOAWAY on the connection, NO_ERROR, naming the last stream the server took.
    const std::vector<Http2Frame> frames = http2_frames_of(received);
    ASSERT_FALSE(frames.empty()) << "no whole frame before the end";
    const Http2Frame& last = frames.back();
    constexpr std::uint8_t goaway = 0x7;
    ASSERT_EQ(last.type, goaway) << "the connection ended without GOAWAY";
    EXPECT_EQ(last.stream_id, 0u);
    ASSERT_GE(last.payload.size(), 8u);
    EXPECT_EQ(big_endian_32(last.payload) & 0x7fffffffU, *c.goaway_last_stream);
    EXPECT_EQ(big_endian_32(last.payload.substr(4)), 0u) << "not NO_ERROR";
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, Timeouts,
    ::testing::Values(TimeoutCase{"http1_silent", "", false, false},
                      TimeoutCase{"http1_half_head", "GET /ping HTTP/1.1\r\nHost: 127.0", false, false},
                      TimeoutCase{"http1_idle_after_an_answer", get("/ping"), true, true},
                      TimeoutCase{"http1_half_head_after_an_answer",
                                  get("/ping") + "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, false},
                      TimeoutCase{"http2_no_request", http2_preface, false, false, 0},
                      TimeoutCase{"http2_half_head", http2_preface + http2_get_ping(false), false, false, 1},
                      TimeoutCase{"http2_idle_after_an_answer", http2_preface + http2_get_ping(true), true, true, 1}),
    [](const ::testing::TestParamInfo<TimeoutCase>& case_info) { return case_info.param.name; });

// --- Size and count limits, on a host of their own whose limits are small ---

constexpr std::size_t small_max_connections = 2;
constexpr std::size_t small_max_header_fields = 8;
constexpr std::size_t small_max_head_bytes = 2048;
constexpr std::size_t small_max_body_bytes = 64;
constexpr std::size_t small_max_chunk_size_line_bytes = 16;

class SmallLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (external_server()) return;
        host_ = start_hub_host({"--max-connections", std::to_string(small_max_connections), "--max-header-fields",
                                std::to_string(small_max_header_fields), "--max-head-bytes",
                                std::to_string(small_max_head_bytes), "--max-body-bytes",
                                std::to_string(small_max_body_bytes), "--max-chunk-size-line-bytes",
                                std::to_string(small_max_chunk_size_line_bytes)});
    }
    static void TearDownTestSuite() {
        if (host_.pid > 0) stop_process(host_.pid);
    }
    void SetUp() override {
        if (external_server()) GTEST_SKIP() << "the external server's limits are its own";
        ASSERT_NE(host_.port, 0) << "the hub host did not start serving";
        shared_port_ = endpoint_port();
        use_endpoint_port(host_.port);
    }
    void TearDown() override {
        if (shared_port_ != 0) use_endpoint_port(shared_port_);
    }
    static HubHost host_;
    std::uint16_t shared_port_ = 0;
};

HubHost SmallLimits::host_;

std::string fields_of(std::size_t count, std::size_t value_size = 1) {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i)
        fields += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return fields;
}

Fields http2_fields_of(std::size_t count, std::size_t value_size = 1) {
    Fields fields;
    for (std::size_t i = 0; i < count; ++i)
        fields.emplace_back("x-field-" + std::to_string(i), std::string(value_size, 'v'));
    return fields;
}

bool answered_with(const Http2Response& response, const std::string& status) {
    return !response.reset && !response.fields.empty() &&
           response.fields.front() == std::pair<std::string, std::string>(":status", status);
}

// A head at the field limit is served; one field more, or more bytes than the head limit, ends the connection: with
// a 431 on HTTP/1, with the session's end on HTTP/2.
TEST_F(SmallLimits, HeadsOverTheFieldOrByteLimitAreRefused) {
    const std::string refused = http1_reply("431 Request Header Fields Too Large", "", "", "connection: close\r\n");
    // Host is one field of the head.
    EXPECT_EQ(exchange_http1(get("/ping", fields_of(small_max_header_fields - 1))),
              http1_reply("200 OK", text_utf8, digest));
    for (const std::string& fields : {fields_of(small_max_header_fields), fields_of(1, small_max_head_bytes)}) {
        Connection connection(host_.port);
        connection.send(get("/ping", fields));
        EXPECT_EQ(with_date_masked(connection.read_until_closed()), refused);
    }
    EXPECT_TRUE(answered_with(http2_exchange({{"GET", "/ping", http2_fields_of(2), ""}}).at(0), "200"));
    for (const Fields& fields :
         {http2_fields_of(2 * small_max_header_fields), http2_fields_of(1, small_max_head_bytes)}) {
        const std::vector<Http2Response> responses = http2_exchange({{"GET", "/ping", fields, ""}});
        EXPECT_FALSE(answered_with(responses.at(0), "200")) << fields.size() << " fields";
    }
}

// A start body one byte over the limit is refused with the limit in the text, on both protocols; one at the limit is
// read and decoded.
TEST_F(SmallLimits, StartBodiesOverTheLimitAreRefusedWithTheLimit) {
    const std::string limit_text = "Request body read error: the body is longer than the limit of " +
                                   std::to_string(small_max_body_bytes) + " bytes";
    const std::string members = R"({"path":"/nonexistent/x","arg":"")";
    const std::string at_limit = members + std::string(small_max_body_bytes - members.size() - 1, ' ') + "}";
    ASSERT_EQ(at_limit.size(), small_max_body_bytes);
    const std::string over_limit = at_limit + " ";
    const auto post = [](const std::string& body) {
        return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    EXPECT_EQ(exchange_http1(post(at_limit)), http1_reply("200 OK", text_utf8, refusal_of_missing_file()));
    Connection connection(host_.port);
    connection.send(post(over_limit));
    EXPECT_EQ(with_date_masked(connection.read_until_closed()),
              http1_reply("400 Bad Request", text_utf8, limit_text, "connection: close\r\n"));

    const std::vector<Http2Response> responses =
        http2_exchange({{"POST", "/start", {}, at_limit}, {"POST", "/start", {}, over_limit}});
    EXPECT_EQ(responses.at(0).body, refusal_of_missing_file());
    EXPECT_TRUE(answered_with(responses.at(1), "400"));
    EXPECT_EQ(responses.at(1).body, limit_text);
}

// What the parser holds where a chunk begins is bounded: the size line with its extensions by its own limit, the last
// chunk's trailer by the head's bytes and fields. Beyond a bound the request is refused at once, whether or not the
// line or the trailer would ever end, and no route runs.
TEST_F(SmallLimits, ChunkSizeLinesAndTrailersAreBounded) {
    const std::string line_too_long =
        "a chunk size line is longer than the limit of " + std::to_string(small_max_chunk_size_line_bytes) + " bytes";
    const std::string trailer_too_long =
        "the trailer is longer than the limit of " + std::to_string(small_max_head_bytes) + " bytes";
    const std::string too_many_trailer_fields =
        "the trailer has more than " + std::to_string(small_max_header_fields) + " fields";
    const std::string size_line_at_limit = std::string(small_max_chunk_size_line_bytes - 1, '0') + "2";
    const std::string extension_at_limit = "2;" + std::string(small_max_chunk_size_line_bytes - 2, 'e');
    const std::string last_chunk = "2\r\n{}\r\n0\r\n";
    // The trailer's fields and its closing CRLF.
    const auto trailer_of = [](std::size_t bytes) { return "X-Trailer: " + std::string(bytes - 15, 'v') + "\r\n\r\n"; };
    struct Case {
        std::string body;
        std::string refusal;  // empty: the body is read
    };
    const Case cases[] = {
        {size_line_at_limit + "\r\n{}\r\n0\r\n\r\n", ""},
        {extension_at_limit + "\r\n{}\r\n0\r\n\r\n", ""},
        {"0" + size_line_at_limit + "\r\n{}\r\n0\r\n\r\n", line_too_long},
        {extension_at_limit + "e\r\n{}\r\n0\r\n\r\n", line_too_long},
        {"2\r\n{}\r\n" + std::string(small_max_chunk_size_line_bytes + 1, '0') + "\r\n\r\n", line_too_long},
        // Lines that never end.
        {"2;e=" + std::string(64 * 1024, 'a'), line_too_long},
        {std::string(64 * 1024, '0'), line_too_long},
        {"2\r\n{}\r\n" + std::string(64 * 1024, '0'), line_too_long},
        {last_chunk + fields_of(small_max_header_fields) + "\r\n", ""},
        {last_chunk + fields_of(small_max_header_fields + 1) + "\r\n", too_many_trailer_fields},
        {last_chunk + trailer_of(small_max_head_bytes), ""},
        {last_chunk + trailer_of(small_max_head_bytes + 1), trailer_too_long},
        {last_chunk + "X-Trailer: " + std::string(64 * 1024, 'v'), trailer_too_long},
    };
    const std::string read_whole = http1_reply(
        "400 Bad Request", text_utf8, "Request body deserialize error: missing field `path` at line 1 column 2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        for (const std::string target : {"GET /ping", "POST /start"}) {
            Connection connection(host_.port);
            connection.send(target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
            if (c.refusal.empty()) {
                EXPECT_EQ(with_date_masked(connection.read_http1_response()),
                          target == "GET /ping" ? http1_reply("200 OK", text_utf8, digest) : read_whole);
            } else {
                EXPECT_EQ(with_date_masked(connection.read_until_closed()),
                          target == "GET /ping" ? bad_request_closed : unreadable_start_body(c.refusal));
            }
        }
    }
}

// Connections beyond the cap wait in the listen backlog, unserved, until an open one ends.
// A hub host of a test's own, ended with the test however it ends: a host left running would hold the test run's
// output open.
struct OwnHost {
    explicit OwnHost(const std::vector<std::string>& options) : host(start_hub_host(options)) {}
    OwnHost(const OwnHost&) = delete;
    OwnHost& operator=(const OwnHost&) = delete;
    ~OwnHost() {
        if (host.pid > 0) stop_process(host.pid);
    }
    HubHost host;
};

// At the cap a new client waits while every connection is within a request and not slow; once one only idles
// between requests, the longest idle one is closed to make room.
TEST(ConnectionCap, NewClientsWaitForAConnectionThatEndsOrIdles) {
    if (external_server()) GTEST_SKIP() << "the external server's limits are its own";
    constexpr std::size_t cap = 2;
    // A host of its own: connections that other tests left lingering must not hold its cap. Its grace is long, so
    // that the connections within a request are not slow ones (SlowClients shows those giving way).
    const OwnHost own({"--max-connections", std::to_string(cap), "--slow-grace-ms", "60000"});
    const HubHost& host = own.host;
    ASSERT_NE(host.port, 0) << "the hub host did not start serving";
    std::vector<std::unique_ptr<Connection>> held;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(std::make_unique<Connection>(host.port));
        held.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    Connection waiting(host.port);
    waiting.send(get("/ping"));
    pollfd readable{waiting.descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 300), 0) << "a connection over the cap was served while all were busy";

    // The oldest finishes its request: answered, it only idles, and it is closed for the one that waits.
    held.front()->send("\r\n");
    EXPECT_EQ(with_date_masked(held.front()->read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    EXPECT_TRUE(held.front()->closed_by_server()) << "an idle connection kept a new client waiting";
    EXPECT_EQ(with_date_masked(waiting.read_http1_response()), http1_reply("200 OK", text_utf8, digest));

    // A connection within a request is never closed for room.
    held.back()->send("\r\n");
    EXPECT_EQ(with_date_masked(held.back()->read_http1_response()), http1_reply("200 OK", text_utf8, digest));

    // Nobody waits now: an idle connection stays.
    held.back()->send(get("/ping"));
    EXPECT_EQ(with_date_masked(held.back()->read_http1_response()), http1_reply("200 OK", text_utf8, digest));
}

// --- Slow clients: every phase has its time, and the slow give way at the cap ---

constexpr std::chrono::milliseconds slow_stall{400};
constexpr std::chrono::milliseconds slow_whole_body{1200};
constexpr std::chrono::milliseconds slow_grace{300};

class SlowClients : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (external_server()) return;
        host_ = start_hub_host({"--stall-timeout-ms", std::to_string(slow_stall.count()), "--body-timeout-ms",
                                std::to_string(slow_whole_body.count()), "--slow-grace-ms",
                                std::to_string(slow_grace.count()), "--max-connections", "2"});
    }
    static void TearDownTestSuite() {
        if (host_.pid > 0) stop_process(host_.pid);
    }
    void SetUp() override {
        if (external_server()) GTEST_SKIP() << "the external server's timeouts are its own";
        ASSERT_NE(host_.port, 0) << "the hub host did not start serving";
    }
    static std::chrono::milliseconds closed_after(Connection& connection) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(connection.closed_by_server(std::chrono::seconds(10)));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }
    static HubHost host_;
};

HubHost SlowClients::host_;

const std::string start_head_of_100 =
    "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";

// A body that pauses for the stall time ends its connection, long before the idle time.
TEST_F(SlowClients, ABodyThatStallsEndsItsConnection) {
    Connection connection(host_.port);
    connection.send(start_head_of_100 + "{\"path\":");
    const auto took = closed_after(connection);
    EXPECT_GE(took, slow_stall - std::chrono::milliseconds(50));
    EXPECT_LT(took, slow_whole_body);
}

// A body that trickles, never stalling, still ends within the whole body's time.
TEST_F(SlowClients, ABodyThatTricklesEndsWithinItsTime) {
    Connection connection(host_.port);
    const auto began = std::chrono::steady_clock::now();
    connection.send(start_head_of_100);
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        std::this_thread::sleep_for(slow_stall / 4);
        connection.send(" ");
        closed = connection.closed_by_server(std::chrono::milliseconds(1));
    }
    if (!closed) closed = connection.closed_by_server(std::chrono::seconds(2));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, slow_whole_body - std::chrono::milliseconds(50));
    EXPECT_LT(took, 3 * slow_whole_body);
}

// A client that takes nothing of its answers for the stall time is closed, though it keeps its connection open.
TEST_F(SlowClients, AClientThatReadsNothingOfItsAnswersIsClosed) {
    Connection connection(host_.port);
    // A small receive window, so that the answers wait in the service rather than in the client's kernel.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(connection.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Pipelined pings until neither the service nor the kernels take more: the service then holds answers.
    std::string pings;
    for (int i = 0; i < 1000; ++i) pings += "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::fcntl(connection.descriptor(), F_SETFL, ::fcntl(connection.descriptor(), F_GETFL) | O_NONBLOCK);
    auto last_taken = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_taken < slow_stall / 4) {
        if (::send(connection.descriptor(), pings.data(), pings.size(), MSG_NOSIGNAL) > 0)
            last_taken = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto began = std::chrono::steady_clock::now();
    // Reading is what is not done: the connection's end shows as a reset or an end once the test reads.
    pollfd hung_up{connection.descriptor(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hung_up, 1, static_cast<int>(10 * slow_stall.count())), 1) << "never closed";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5 * slow_stall);
}

// At the cap, a connection that sends nothing of its request past the grace gives way to a new client; one that
// only began within the grace does not.
TEST_F(SlowClients, ASlowConnectionGivesWayAtTheCap) {
    Connection slow(host_.port);
    slow.send("GET /ping HTTP/1.1\r\n");
    std::this_thread::sleep_for(slow_grace + std::chrono::milliseconds(100));
    Connection young(host_.port);
    young.send("GET /ping HTTP/1.1\r\n");
    const auto began = std::chrono::steady_clock::now();
    Connection waiting(host_.port);
    waiting.send(get("/ping"));
    EXPECT_EQ(with_date_masked(waiting.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    EXPECT_LT(std::chrono::steady_clock::now() - began, slow_grace + std::chrono::milliseconds(200));
    EXPECT_TRUE(slow.closed_by_server(std::chrono::milliseconds(100)));
    young.send("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(with_date_masked(young.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
}

// An HTTP/2 stream whose body stalls is reset; its connection goes on serving.
TEST_F(SlowClients, AnHttp2StreamWhoseBodyStallsIsReset) {
    Connection connection(host_.port);
    // POST /start, content-type application/json, content-length 100 (literal fields, no indexing), then 5 bytes.
    const std::string authority = "127.0.0.1:47890";
    const std::string block = std::string("\x83\x86\x04\x06/start\x01") + static_cast<char>(authority.size()) +
                              authority + "\x0f\x10\x10" + "application/json" + "\x0f\x0d\x03" + "100";
    const std::string headers =
        std::string{'\0', '\0', static_cast<char>(block.size()), '\x01', '\x04', '\0', '\0', '\0', '\x01'} + block;
    const std::string data = std::string{'\0', '\0', '\x05', '\0', '\0', '\0', '\0', '\0', '\x01'} + "{\"pa\"";
    connection.send(http2_preface + headers + data);
    const auto began = std::chrono::steady_clock::now();
    // Frames until a RST_STREAM of stream 1 (type 3).
    std::string frames;
    bool reset = false;
    while (!reset && std::chrono::steady_clock::now() - began < 10 * slow_stall) {
        char buffer[4096];
        pollfd readable{connection.descriptor(), POLLIN, 0};
        if (::poll(&readable, 1, 100) != 1) continue;
        const ssize_t got = ::recv(connection.descriptor(), buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0) << "the connection ended instead of the stream";
        frames.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = 0; at + 9 <= frames.size();) {
            const std::size_t length = (static_cast<unsigned char>(frames[at]) << 16) |
                                       (static_cast<unsigned char>(frames[at + 1]) << 8) |
                                       static_cast<unsigned char>(frames[at + 2]);
            if (at + 9 + length > frames.size()) break;
            if (frames[at + 3] == '\x03' && frames[at + 8] == '\x01') reset = true;
            at += 9 + length;
        }
    }
    EXPECT_TRUE(reset) << "the stalled stream was not reset";
    EXPECT_GE(std::chrono::steady_clock::now() - began, slow_stall - std::chrono::milliseconds(50));
    connection.send(http2_get_ping(true).replace(8, 1, "\x03"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[4096];
    EXPECT_GT(::recv(connection.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT), 0) << "no answer after the reset";
}

// --- Starts: a bounded queue, and work that ends with its client ---

std::string exchange_on(std::uint16_t port, const std::string& request) {
    Connection connection(port);
    connection.send(request);
    return with_date_masked(connection.read_http1_response());
}

// Whether the connection's answer arrives within `milliseconds`.
bool answered_within(const Connection& connection, int milliseconds) {
    pollfd answered{connection.descriptor(), POLLIN, 0};
    return ::poll(&answered, 1, milliseconds) == 1;
}

TEST(StartQueue, RefusesFilesOfAnotherSizeBeyondThoseSetAsideAndDropsTheStartsOfClientsThatLeft) {
    if (external_server()) GTEST_SKIP() << "the external server's limits are its own";
    constexpr std::int64_t slow_size = std::int64_t{64} << 30;
    // Two files of another size than the allowed program are read at once, each on a thread set aside.
    const OwnHost own(
        {"--max-verified-file-bytes", std::to_string(slow_size), "--concurrent-other-size-verifications", "2"});
    const HubHost& host = own.host;
    ASSERT_NE(host.port, 0) << "the hub host did not start serving";
    // Digesting 64 GiB takes the better part of a minute; only abandoning it ends a start sooner.
    const std::string slow_file = ::testing::TempDir() + "quorvan-sparse-" + std::to_string(::getpid());
    const struct Removed {
        const std::string& path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{slow_file};
    {
        const int created = ::creat(slow_file.c_str(), 0600);
        ASSERT_GE(created, 0);
        ASSERT_EQ(::ftruncate(created, slow_size), 0);
        ::close(created);
    }
    // Refused once its body was read, the start's connection stays open.
    const std::string busy =
        http1_reply("503 Service Unavailable", text_utf8, "The service is busy; try again", "retry-after: 1\r\n");
    const std::string refused = http1_reply("200 OK", text_utf8, refusal_of_missing_file());
    const std::string missing_file = start_request("/nonexistent/quorvan-test-program");

    std::vector<std::unique_ptr<Connection>> slow_starts;
    for (int i = 0; i < 2; ++i) {
        slow_starts.push_back(std::make_unique<Connection>(host.port));
        slow_starts.back()->send(start_request(slow_file));
    }
    EXPECT_FALSE(answered_within(*slow_starts[0], 300));
    // Both set aside: a third such file is answered at once, and a start that may be the allowed program still
    // finds a start thread.
    Connection beyond(host.port);
    beyond.send(start_request(slow_file));
    ASSERT_TRUE(answered_within(beyond, 5000));
    EXPECT_EQ(with_date_masked(beyond.read_http1_response()), busy);
    EXPECT_EQ(exchange_on(host.port, missing_file), refused);

    // The clients leave: their verifications stop between two reads and room is made again, long before either
    // digest could have ended.
    slow_starts.clear();
    bool room = false;
    for (int attempt = 0; attempt < 100 && !room; ++attempt) {
        ::usleep(50 * 1000);
        Connection again(host.port);
        again.send(start_request(slow_file));
        room = !answered_within(again, 300);
    }
    EXPECT_TRUE(room) << "no room for a file of another size after its clients left";
}

// --- The listener ---

// The server's end of `connection`, taken from the hub host (pidfd_getfd), or -1.
int server_end_of(const Connection& connection) {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    ::getsockname(connection.descriptor(), reinterpret_cast<sockaddr*>(&client), &size);
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, endpoint_host_pid(), 0));
    if (process < 0) return -1;
    int found = -1;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(endpoint_host_pid()) + "/fd")) {
        const int theirs = std::stoi(entry.path().filename().string());
        const int ours = static_cast<int>(::syscall(SYS_pidfd_getfd, process, theirs, 0));
        if (ours < 0) continue;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        if (::getpeername(ours, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) {
            found = ours;
            break;
        }
        ::close(ours);
    }
    ::close(process);
    return found;
}

// Small answers leave at once, not after the client's delayed acknowledgement.
TEST(Listener, SetsNoDelayOnAcceptedConnections) {
    if (endpoint_host_pid() < 0) GTEST_SKIP() << "the socket is read from the hub host this run started";
    Connection connection;
    connection.send(get("/ping"));
    ASSERT_EQ(with_date_masked(connection.read_http1_response()), http1_reply("200 OK", text_utf8, digest));
    const int server_end = server_end_of(connection);
    if (server_end < 0 && errno == EPERM) GTEST_SKIP() << "taking the host's socket is not permitted here";
    ASSERT_GE(server_end, 0) << "the accepted socket was not found in the hub host";
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    ::close(server_end);
    EXPECT_NE(no_delay, 0);
}

TEST(Listener, IsNotReachableOnOtherLoopbackAddresses) {
    // The endpoint is bound to 127.0.0.1 only: it is not reachable on the other loopback addresses.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint_port());
    address.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_NE(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
}

TEST(Listener, FailsWithTheBindLineWhenThePortIsTaken) {
    if (external_server()) GTEST_SKIP() << "the external server's own start-up is tested by its harness";
    // The environment's server holds the port. (The service's own line, on 47890, is the Linux service's test.)
    const std::string port = std::to_string(endpoint_port());
    const ProcessResult result = run_hub_host_to_end({"--port", port});
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.standard_error,
              "Error: binding to 127.0.0.1:" + port + " failed: Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace quorvan::testing
