#include "hub/http/reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view some_date = "Tue, 15 Dec 2026 06:52:03 GMT";
constexpr std::string_view trusted_origin = "http://app.quorvan.test:47899";

Fields fields_of(const Reply& reply, std::size_t body_size) {
    ResponseFieldTexts texts;
    Fields fields;
    for_each_response_field(reply, body_size, some_date, texts,
                            [&](std::string_view name, std::string_view value) { fields.emplace_back(name, value); });
    return fields;
}

// Both protocols send what this list yields, so its order and its omissions are what every client sees.
TEST(ResponseFields, NameEachFieldOnceInTheOrderBothProtocolsSend) {
    struct Case {
        const char* what;
        Reply reply;
        std::size_t body_size;
        Fields fields;
    };
    Reply from_trusted_page = Reply::fixed(200, "ok");
    from_trusted_page.allow_origin(trusted_origin);
    Reply preflight = Reply::fixed(204, {}, ReplyContentType::none).as_preflight_answer("POST");
    preflight.allow_origin(trusted_origin);
    const std::string date(some_date);
    const std::string origin(trusted_origin);
    const Case cases[] = {
        {"a text",
         Reply::fixed(200, "hello"),
         5,
         {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "5"}, {"date", date}}},
        {"a document",
         Reply::owned(200, "{}", ReplyContentType::application_json),
         2,
         {{"content-type", "application/json"}, {"content-length", "2"}, {"date", date}}},
        {"the log",
         Reply::fixed(200, {}, ReplyContentType::text_plain),
         0,
         {{"content-type", "text/plain"}, {"content-length", "0"}, {"date", date}}},
        {"a refusal without a body",
         Reply::fixed(400, {}, ReplyContentType::none),
         0,
         {{"content-length", "0"}, {"date", date}}},
        {"a busy answer",
         Reply::fixed(503, "busy").with_retry_after(1s),
         4,
         {{"content-type", "text/plain; charset=utf-8"},
          {"content-length", "4"},
          {"date", date},
          {"retry-after", "1"}}},
        {"an answer a trusted page reads",
         std::move(from_trusted_page),
         2,
         {{"content-type", "text/plain; charset=utf-8"},
          {"content-length", "2"},
          {"date", date},
          {"access-control-allow-origin", origin},
          {"vary", "Origin"}}},
        // A 204 states no length.
        {"a preflight's answer",
         std::move(preflight),
         0,
         {{"date", date},
          {"access-control-allow-origin", origin},
          {"vary", "Origin"},
          {"access-control-allow-methods", "POST"},
          {"access-control-allow-headers", "content-type"},
          {"access-control-max-age", "600"}}},
        // The length is the one the caller gives (a HEAD answer's is its body's, though it carries none), and the
        // widest numbers fit the texts they are written to.
        {"the widest numbers",
         Reply::fixed(503, {}, ReplyContentType::none).with_retry_after(std::chrono::seconds::max()),
         SIZE_MAX,
         {{"content-length", std::to_string(SIZE_MAX)},
          {"date", date},
          {"retry-after", std::to_string(std::chrono::seconds::max().count())}}},
    };
    for (const Case& c : cases) EXPECT_EQ(fields_of(c.reply, c.body_size), c.fields) << c.what;
}

// HTTP/2 hands the field values to nghttp2, which reads them after the call: numbers and the date must live in the
// stream's texts, not in the call's temporaries nor in the connection's date text, which the next answer rewrites.
TEST(ResponseFields, NumbersAndTheDateStayReadableInTheTextsAfterTheCall) {
    ResponseFieldTexts texts;
    std::string date(some_date);
    std::vector<std::pair<std::string_view, std::string_view>> views;
    for_each_response_field(Reply::fixed(503, "busy").with_retry_after(30s), 123456, date, texts,
                            [&](std::string_view name, std::string_view value) { views.emplace_back(name, value); });
    date.assign(date.size(), 'x');
    const auto inside_texts = [&](std::string_view value) {
        const auto* const begin = reinterpret_cast<const char*>(&texts);
        return value.data() >= begin && value.data() + value.size() <= begin + sizeof texts;
    };
    ASSERT_EQ(views.size(), 4U);
    EXPECT_EQ(views[1].second, "123456");
    EXPECT_EQ(views[2].second, some_date);
    EXPECT_EQ(views[3].second, "30");
    for (std::size_t i = 1; i < views.size(); ++i) EXPECT_TRUE(inside_texts(views[i].second)) << views[i].first;
}

TEST(Reply, AFixedBodyIsTheCallersTextNotACopy) {
    static constexpr std::string_view text = "a fixed text";
    const Reply reply = Reply::fixed(200, text);
    EXPECT_EQ(reply.body().data(), text.data());
    EXPECT_EQ(reply.body().size(), text.size());
    EXPECT_EQ(reply.shared_body(), nullptr);
}

TEST(Reply, AnOwnedBodyOutlivesItsSourceAndMovesWithTheReply) {
    std::optional<Reply> first;
    {
        std::string source(100, 'o');
        first.emplace(Reply::owned(200, std::move(source)));
    }
    // The setters of an answer in the making keep what it already holds.
    Reply moved = std::move(*first).with_retry_after(2s).as_preflight_answer("GET");
    first.reset();
    EXPECT_EQ(moved.body(), std::string(100, 'o'));
    EXPECT_EQ(moved.retry_after(), 2s);
    EXPECT_EQ(moved.preflight_allowed_method(), "GET");
    EXPECT_EQ(moved.shared_body(), nullptr);
    // A short owned body (held inside the string itself) is read from the moved reply, not from the one it left.
    Reply short_one = Reply::owned(200, "id=7");
    const Reply short_moved = std::move(short_one);
    EXPECT_EQ(short_moved.body(), "id=7");
}

TEST(Reply, ASharedBodyIsHeldByEveryAnswerThatCarriesItAndNeverCopied) {
    auto log = std::make_shared<const std::string>(4096, 'l');
    const std::string* const rendered = log.get();
    std::optional<Reply> first = Reply::shared(200, std::move(log), ReplyContentType::text_plain);
    const Reply second = *first;
    EXPECT_EQ(first->body().data(), rendered->data());
    EXPECT_EQ(second.body().data(), rendered->data());
    EXPECT_EQ(second.shared_body().use_count(), 2);
    first.reset();
    // The last reader's answer keeps the rendered log alone.
    EXPECT_EQ(second.shared_body().use_count(), 1);
    EXPECT_EQ(second.body(), std::string(4096, 'l'));
    EXPECT_EQ(second.content_type(), ReplyContentType::text_plain);
}

}  // namespace
}  // namespace quorvan
