#include "hub/http/http1_response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "hub/http/reply.hpp"

namespace quorvan {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view date = "Tue, 15 Dec 2026 06:52:03 GMT";

std::string head_of(const Reply& reply, std::size_t body_size, ConnectionHeader connection = ConnectionHeader::none) {
    std::string out;
    append_response_head(out, reply, body_size, connection, date);
    return out;
}

// The status line names every status the service answers with its reason; the head ends with its empty line and
// carries no body, whatever the reply holds.
TEST(Http1ResponseHead, StatusLineAndFieldsEndWithTheEmptyLine) {
    struct Case {
        unsigned status;
        std::string_view status_line;
    };
    const Case cases[] = {
        {200, "HTTP/1.1 200 OK"},
        {400, "HTTP/1.1 400 Bad Request"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 Not Found"},
        {405, "HTTP/1.1 405 Method Not Allowed"},
        {408, "HTTP/1.1 408 Request Timeout"},
        {413, "HTTP/1.1 413 Payload Too Large"},
        {415, "HTTP/1.1 415 Unsupported Media Type"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {501, "HTTP/1.1 501 Not Implemented"},
        {503, "HTTP/1.1 503 Service Unavailable"},
        {299, "HTTP/1.1 299 Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(head_of(Reply::fixed(c.status, "body"), 4),
                  std::string(c.status_line) +
                      "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 4\r\ndate: " + std::string(date) +
                      "\r\n\r\n")
            << c.status;
    }
}

// What the connection says of itself comes last, after the reply's own fields.
TEST(Http1ResponseHead, ConnectionFieldFollowsTheReplysFields) {
    struct Case {
        ConnectionHeader connection;
        std::string_view field;
    };
    const Case cases[] = {
        {ConnectionHeader::none, ""},
        {ConnectionHeader::keep_alive, "connection: keep-alive\r\n"},
        {ConnectionHeader::close, "connection: close\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(head_of(Reply::fixed(503, "busy").with_retry_after(1s), 4, c.connection),
                  "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
                  "4\r\ndate: " +
                      std::string(date) + "\r\nretry-after: 1\r\n" + std::string(c.field) + "\r\n")
            << c.field;
    }
}

// A 204 states no length; an answer the connection refuses a request with states a length of 0 and closes, so
// that the client neither waits for a body nor reads the next bytes as one.
TEST(Http1ResponseHead, NoContentStatesNoLengthAndAnEmptyRefusalStatesZero) {
    const std::string date_field = "date: " + std::string(date) + "\r\n";
    EXPECT_EQ(head_of(Reply::fixed(204, {}, ReplyContentType::none), 0),
              "HTTP/1.1 204 No Content\r\n" + date_field + "\r\n");
    EXPECT_EQ(head_of(Reply::fixed(400, {}, ReplyContentType::none), 0, ConnectionHeader::close),
              "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n" + date_field + "connection: close\r\n\r\n");
}

// The head of a HEAD answer states the length of the body it leaves out; pipelined answers are appended to the
// output in order, after what it holds already.
TEST(Http1ResponseHead, StatesTheLengthItIsGivenAndAppendsToTheOutput) {
    std::string out = "earlier answer";
    append_response_head(out, Reply::owned(200, std::string(70000, 's')), 70000, ConnectionHeader::none, date);
    const std::string expected =
        "earlier answerHTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
        "content-length: 70000\r\ndate: " +
        std::string(date) + "\r\n\r\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace quorvan
