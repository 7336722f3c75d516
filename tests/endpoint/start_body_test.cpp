// The start route's body rules over real sockets: content type gate, body collection and decoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace quorvan::testing {

namespace {

const std::string text_utf8 = "text/plain; charset=utf-8";
const std::string unsupported = "The request's content-type is not supported";
const std::string valid_body = R"({"path":"/nonexistent/companion","arg":"x"})";
// The start bodies here name a file that does not exist: they pass the body rules and are refused by
// verification with an empty digest.
const std::string missing_file_refusal = refusal_of_missing_file();
const std::string limit_text = "Request body read error: the body is longer than the limit of 1048576 bytes";

std::string post_start(const std::string& fields, const std::string& body) {
    return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A valid start body of exactly `size` bytes, padded in a member the decoder skips.
std::string padded_body(std::size_t size) {
    const std::string head = R"({"path":"/nonexistent/x","arg":"","padding":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

struct StartCase {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
};

class StartBodyHttp1 : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartBodyHttp1, Answers) {
    EXPECT_EQ(exchange_http1(GetParam().request), http1_reply(GetParam().status_line, text_utf8, GetParam().body));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartBodyHttp1,
    ::testing::Values(
        StartCase{"no_content_type", post_start("", valid_body), "200 OK", missing_file_refusal},
        StartCase{"json_with_charset", post_start("Content-Type: application/json; charset=utf-8\r\n", valid_body),
                  "200 OK", missing_file_refusal},
        StartCase{"json_in_capitals", post_start("Content-Type: APPLICATION/JSON\r\n", valid_body), "200 OK",
                  missing_file_refusal},
        StartCase{"array_form", post_start("", R"(["/nonexistent/x", ""])"), "200 OK", missing_file_refusal},
        StartCase{"start_with_more_path",
                  "POST /start/anything HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n[]", "400 Bad Request",
                  "Request body deserialize error: invalid length 0, expected struct StartParams with 2 elements at "
                  "line 1 column 2"},
        // The start route's own failure outranks the 405s of the routes around it.
        StartCase{"text_plain", post_start("Content-Type: text/plain\r\n", valid_body), "415 Unsupported Media Type",
                  unsupported},
        StartCase{"space_before_semicolon", post_start("Content-Type: application/json ;charset=utf-8\r\n", valid_body),
                  "415 Unsupported Media Type", unsupported},
        StartCase{"any_type", post_start("Content-Type: */*\r\n", valid_body), "415 Unsupported Media Type",
                  unsupported},
        StartCase{"empty_body", post_start("", ""), "400 Bad Request",
                  "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        StartCase{"missing_arg", post_start("", R"({"path":"x"})"), "400 Bad Request",
                  "Request body deserialize error: missing field `arg` at line 1 column 12"},
        StartCase{
            "chunked_valid",
            "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(valid_body, 7),
            "200 OK", missing_file_refusal},
        StartCase{"chunked_invalid",
                  "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked("{\n  \"path\": 1}", 3),
                  "400 Bad Request",
                  "Request body deserialize error: invalid type: integer `1`, expected a string at line 2 column 11"},
        StartCase{"just_under_the_limit", post_start("", padded_body(1024 * 1024)), "200 OK", missing_file_refusal}),
    [](const ::testing::TestParamInfo<StartCase>& case_info) { return case_info.param.name; });

TEST(StartBodyHttp1, RefusesABodyOverTheLimitWithoutReadingItAndCloses) {
    EXPECT_EQ(exchange_http1_until_closed("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n"),
              http1_reply("400 Bad Request", text_utf8, limit_text, "connection: close\r\n"));

    EXPECT_EQ(
        exchange_http1_until_closed("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    chunked(padded_body(1024 * 1024 + 1), 64 * 1024)),
        http1_reply("400 Bad Request", text_utf8, limit_text, "connection: close\r\n"));
}

// Many clients write their whole request before they read: they must still get the answer, not a reset.
TEST(StartBodyHttp1, AClientThatWritesItsWholeBodyFirstReadsTheRefusal) {
    const std::string body = padded_body(2 * 1024 * 1024);
    const std::string requests[] = {
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 64 * 1024),
    };
    for (const std::string& request : requests) {
        EXPECT_EQ(exchange_http1_until_closed(request),
                  http1_reply("400 Bad Request", text_utf8, limit_text, "connection: close\r\n"));
    }
}

TEST(StartBodyHttp1, ABrokenChunkIsAnUnreadableBody) {
    const std::string answer = exchange_http1_until_closed(
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.find("\r\n\r\nRequest body read error: "), std::string::npos) << answer;
}

TEST(StartBodyHttp1, SendsContinueOnlyOnceTheContentTypeIsAccepted) {
    Connection accepted;
    accepted.send(
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: "
        "100-continue\r\nContent-Length: " +
        std::to_string(valid_body.size()) + "\r\n\r\n");
    EXPECT_EQ(accepted.read_http1_response(), "HTTP/1.1 100 Continue\r\n\r\n");
    accepted.send(valid_body);
    EXPECT_EQ(with_date_masked(accepted.read_http1_response()), http1_reply("200 OK", text_utf8, missing_file_refusal));

    EXPECT_EQ(
        exchange_http1_until_closed("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nExpect: "
                                    "100-continue\r\nContent-Length: 10\r\n\r\n"),
        http1_reply("415 Unsupported Media Type", text_utf8, unsupported, "connection: close\r\n"));
}

TEST(StartBodyHttp1, KeepsTheConnectionAfterAStart) {
    Connection connection;
    connection.send(post_start("", valid_body) + post_start("", "[1]") +
                    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(with_date_masked(connection.read_http1_response()),
              http1_reply("200 OK", text_utf8, missing_file_refusal));
    EXPECT_EQ(with_date_masked(connection.read_http1_response()),
              http1_reply("400 Bad Request", text_utf8,
                          "Request body deserialize error: invalid type: integer `1`, expected a string at line 1 "
                          "column 2"));
    EXPECT_EQ(connection.read_http1_response().substr(0, 15), "HTTP/1.1 200 OK");
}

struct StartCaseHttp2 {
    std::string name;
    Fields fields;
    std::string body;
    std::string status;
    std::string answer;
};

class StartBodyHttp2 : public ::testing::TestWithParam<StartCaseHttp2> {};

TEST_P(StartBodyHttp2, AnswersLikeHttp1) {
    const auto responses = http2_exchange({{"POST", "/start", GetParam().fields, GetParam().body}});
    ASSERT_FALSE(responses.at(0).fields.empty());
    EXPECT_EQ(responses[0].fields[0].second, GetParam().status);
    EXPECT_EQ(responses[0].body, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartBodyHttp2,
    ::testing::Values(
        StartCaseHttp2{"valid", {{"content-type", "application/json"}}, valid_body, "200", missing_file_refusal},
        StartCaseHttp2{
            "no_body", {}, "", "400", "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        StartCaseHttp2{"text_plain", {{"content-type", "text/plain"}}, valid_body, "415", unsupported},
        StartCaseHttp2{"duplicate_path",
                       {},
                       R"({"path":"a","path":"b"})",
                       "400",
                       "Request body deserialize error: duplicate field `path` at line 1 column 18"},
        StartCaseHttp2{"just_under_the_limit", {}, padded_body(1024 * 1024), "200", missing_file_refusal},
        StartCaseHttp2{"over_the_limit", {}, padded_body(1024 * 1024 + 1), "400", limit_text}),
    [](const ::testing::TestParamInfo<StartCaseHttp2>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace quorvan::testing
