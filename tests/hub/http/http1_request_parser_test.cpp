// Reading one HTTP/1.x request under the service's bounds: the head, the body and the chunk framing, fed the way a
// connection feeds it (the chunk start checked first, a need_more waits for more bytes), whole and cut at every
// byte. A bound must hold wherever the client cuts its writes.

#include "hub/http/http1_request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {
namespace {

namespace http = boost::beast::http;

// Small bounds, so that each is reached within a few bytes.
Limits small_limits() {
    Limits limits;
    limits.max_request_head_bytes = 200;
    limits.max_request_header_fields = 4;
    limits.max_request_body_bytes = 16;
    limits.max_chunk_size_line_bytes = 12;
    return limits;
}

// What became of the bytes: "done", "more" (a whole request was not there yet), the parser's error ("header_limit",
// "body_limit", or another message), or the chunk framing's failure text; with what the parser read.
struct Outcome {
    std::string ended;
    std::string method;
    std::string target;
    int version = 0;
    std::size_t fields = 0;
    std::string body;
    std::size_t left = 0;  // bytes after the request, not taken by it
    // All but `ended` are compared only for a request that was read whole: how much of a refused one had been read
    // depends on where its bytes were cut, and is dropped.
    bool repeated_chunked = false;
    bool unframed = false;
    bool conflicting = false;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << outcome.ended << " " << outcome.method << " " << outcome.target << " HTTP/" << outcome.version
               << " fields=" << outcome.fields << " body='" << outcome.body << "' left=" << outcome.left
               << (outcome.repeated_chunked ? " repeated-chunked" : "") << (outcome.unframed ? " unframed" : "")
               << (outcome.conflicting ? " conflicting" : "");
}

// Feeds `pieces` one after another as a connection does, until the request ends, fails, or the pieces run out.
Outcome parse(const std::vector<std::string>& pieces, const Limits& limits, bool collect = true) {
    RequestHead head;
    RequestParser parser(head, limits);
    std::string body;
    if (collect) parser.collect_body_into(body);
    Outcome outcome;
    std::string pending;
    std::size_t fed = 0;
    std::size_t consumed = 0;
    for (const std::string& piece : pieces) fed += piece.size();
    auto finish = [&](std::string ended) {
        outcome.ended = std::move(ended);
        if (outcome.ended != "done") return outcome;
        outcome.method = head.method();
        outcome.target = head.target();
        outcome.version = parser.version();
        outcome.fields = head.field_count();
        outcome.body = body;
        outcome.left = fed - consumed;
        outcome.repeated_chunked = parser.has_repeated_chunked_coding();
        outcome.unframed = parser.has_unframed_transfer_coding();
        outcome.conflicting = parser.has_conflicting_framing();
        return outcome;
    };
    for (const std::string& piece : pieces) {
        pending += piece;
        while (!pending.empty()) {
            if (parser.at_chunk_start())
                if (auto failure = chunk_start_failure(pending, parser.after_chunk_data(), limits))
                    return finish(*failure);
            boost::system::error_code error;
            const std::size_t used = parser.put(boost::asio::buffer(pending), error);
            pending.erase(0, used);
            consumed += used;
            // A parser that takes nothing waits for more, like one that says so.
            if (error == http::error::need_more || (used == 0 && !error)) break;
            if (error == http::error::header_limit) return finish("header_limit");
            if (error == http::error::body_limit) return finish("body_limit");
            if (error) return finish(error.message());
            if (parser.is_done()) return finish("done");
        }
    }
    return finish(parser.is_done() ? "done" : "more");
}

// The request cut into two writes at `at`, and into writes of one byte.
std::vector<std::string> cut_at(std::string_view request, std::size_t at) {
    return {std::string(request.substr(0, at)), std::string(request.substr(at))};
}
std::vector<std::string> bytewise(std::string_view request) {
    std::vector<std::string> pieces;
    for (const char c : request) pieces.emplace_back(1, c);
    return pieces;
}

struct ParserCase {
    const char* name;
    std::string request;
    Outcome expected;
    bool collect = true;
};

void PrintTo(const ParserCase& c, std::ostream* out) { *out << c.name; }

Outcome done(std::string method, std::string target, std::size_t fields, std::string body = {}, int version = 11) {
    Outcome outcome;
    outcome.ended = "done";
    outcome.method = std::move(method);
    outcome.target = std::move(target);
    outcome.version = version;
    outcome.fields = fields;
    outcome.body = std::move(body);
    return outcome;
}

Outcome failed(std::string ended) {
    Outcome outcome;
    outcome.ended = std::move(ended);
    return outcome;
}

const std::string a_long_value(150, 'v');

const ParserCase parser_cases[] = {
    {"Get", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", done("GET", "/ping", 1)},
    {"Http10WithoutHost", "GET /logs HTTP/1.0\r\n\r\n", done("GET", "/logs", 0, {}, 10)},
    {"LengthBody", "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
     done("POST", "/start", 2, "hello")},
    {"BodyAtTheLimit", "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
     done("POST", "/start", 2, "0123456789abcdef")},
    {"ChunkedBodyWithExtensionsAndATrailer",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5;x=y\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nTrailer-A: 1\r\nTrailer-B: 2\r\n\r\n",
     // The trailer's fields are not the head's: they count against no head bound.
     done("POST", "/start", 2, "hello world")},
    {"ZeroPaddedLastChunk",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n000\r\n\r\n",
     done("POST", "/start", 2, "ab")},
    {"BodyNotCollectedIsStillRead", "POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
     done("POST", "/ping", 2), false},
    {"PipelinedBytesAreLeftForTheNextRequest", "GET /ping HTTP/1.1\r\nHost: h\r\n\r\nGET /logs HTTP/1.1\r\n",
     [] {
         Outcome outcome = done("GET", "/ping", 1);
         outcome.left = std::string_view("GET /logs HTTP/1.1\r\n").size();
         return outcome;
     }()},
    {"HeadOverTheByteLimit", "GET /ping HTTP/1.1\r\nHost: h\r\nX-Long: " + a_long_value + a_long_value + "\r\n\r\n",
     failed("header_limit")},
    {"HeadOverTheFieldLimit", "GET /ping HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
     failed("header_limit")},
    {"LengthBodyOverTheLimit", "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
     failed("body_limit")},
    {"ChunkedBodyOverTheLimit",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
     "chunked\r\n\r\n9\r\n012345678\r\n9\r\n012345678\r\n0\r\n\r\n",
     failed("body_limit")},
    {"UncollectedBodyOverTheLimit",
     "POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + std::string(17, 'x'), failed("body_limit"),
     false},
    {"ChunkSizeLineOverTheLimit",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;extension=long\r\nx\r\n0\r\n\r\n",
     failed("a chunk size line is longer than the limit of 12 bytes")},
    {"SecondChunkSizeLineOverTheLimit",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n00000000000001\r\ny\r\n0\r\n\r\n",
     failed("a chunk size line is longer than the limit of 12 bytes")},
    {"TrailerOverTheByteLimit",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + a_long_value +
         a_long_value + "\r\n\r\n",
     failed("the trailer is longer than the limit of 200 bytes")},
    {"TrailerOverTheFieldLimit",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: "
     "5\r\n\r\n",
     failed("the trailer has more than 4 fields")},
    {"TrailerContinuationLinesAreNoFields",
     "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\n 2\r\n\t3\r\n 4\r\nB: "
     "5\r\n\r\n",
     done("POST", "/start", 2)},
};

class Http1Requests : public ::testing::TestWithParam<ParserCase> {};

TEST_P(Http1Requests, EndsTheSameWhetherSentWholeOrCutAtAnyByte) {
    const ParserCase& c = GetParam();
    const Limits limits = small_limits();
    EXPECT_EQ(parse({c.request}, limits, c.collect), c.expected) << "sent whole";
#ifndef NDEBUG
    // Beast's own debug assertion (basic_parser.ipp, parse_chunk_header: n >= 5) fails when the last chunk's line
    // has arrived and then a single byte more: where its assertions are on, a chunked request is not sent a byte at
    // a time. The builds the service ships with have them off, and are tested so.
    const bool bytewise_trips_beast = c.request.find("Transfer-Encoding: chunked") != std::string::npos;
#else
    const bool bytewise_trips_beast = false;
#endif
    if (!bytewise_trips_beast) {
        EXPECT_EQ(parse(bytewise(c.request), limits, c.collect), c.expected) << "sent a byte at a time";
    }
    for (std::size_t at = 1; at < c.request.size(); ++at)
        ASSERT_EQ(parse(cut_at(c.request, at), limits, c.collect), c.expected) << "cut after " << at << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, Http1Requests, ::testing::ValuesIn(parser_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RequestParser, ARequestCutShortWaitsForMoreWhereverItIsCut) {
    const std::string request =
        "POST /start HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nA: 1\r\n\r\n";
    for (std::size_t at = 0; at < request.size(); ++at)
        ASSERT_EQ(parse({request.substr(0, at)}, small_limits()).ended, "more") << "cut after " << at << " bytes";
}

// A body the service cannot frame is refused: by Beast as it reads the fields (400), or by the connection after the
// head from what the parser noted (400 for the chunked coding twice or both framings, 501 for a final coding other
// than chunked). Either way no byte after the head may be read as a body or as the next request.
TEST(RequestParser, NotesTransferCodingsThatCannotBeFramed) {
    const struct {
        const char* fields;
        const char* verdict;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", "framed"},
        {"Transfer-Encoding: gzip, chunked\r\n", "framed"},
        {"Transfer-Encoding: CHUNKED \r\n", "framed"},
        {"Content-Length: 3\r\n", "framed"},
        {"Transfer-Encoding: gzip\r\n", "501"},
        {"Transfer-Encoding: chunked, gzip\r\n", "501"},
        {"Transfer-Encoding: chunked, chunked\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400"},
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "501"},
    };
    const Limits limits;  // the parser keeps a reference
    for (const auto& c : cases) {
        RequestHead head;
        RequestParser parser(head, limits);
        const std::string request = std::string("POST /start HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n";
        boost::system::error_code error;
        parser.put(boost::asio::buffer(request), error);
        // In the order the connection judges them.
        const std::string verdict = error                                   ? "400"
                                    : parser.has_repeated_chunked_coding()  ? "400"
                                    : parser.has_unframed_transfer_coding() ? "501"
                                    : parser.has_conflicting_framing()      ? "400"
                                                                            : "framed";
        EXPECT_EQ(verdict, c.verdict) << c.fields << (error ? " (Beast: " + error.message() + ")" : "");
    }
}

// The check on the bytes where a chunk begins, alone: it must wait while they may still become a chunk's start,
// and fail as soon as they cannot.
TEST(ChunkStart, WaitsUntilTheBytesCannotBeAChunkStartAndNoLonger) {
    const Limits limits = small_limits();
    struct Case {
        std::string pending;
        bool after_chunk_data;
        std::optional<std::string> failure;
    };
    const std::string line_failure = "a chunk size line is longer than the limit of 12 bytes";
    const Case cases[] = {
        {"", false, std::nullopt},
        {std::string(12, 'a'), false, std::nullopt},
        {std::string(13, 'a'), false, line_failure},
        // The CRLF that ends the chunk data before is not part of the line.
        {"\r\n" + std::string(12, 'a'), true, std::nullopt},
        {"\r\n" + std::string(13, 'a'), true, line_failure},
        {"\r", true, std::nullopt},
        {std::string(12, 'a') + "\r\n", false, std::nullopt},
        // Not the last chunk: the parser takes it at once, whatever follows.
        {"10\r\n" + std::string(300, 'x'), false, std::nullopt},
        {"0a\r\n" + std::string(300, 'x'), false, std::nullopt},
        // The last chunk waits for its trailer, which is bounded like a head.
        {"0\r\n" + std::string(199, 'x'), false, std::nullopt},
        {"0\r\n" + std::string(200, 'x'), false, "the trailer is longer than the limit of 200 bytes"},
        {"000;ext\r\n" + std::string(200, 'x'), false, "the trailer is longer than the limit of 200 bytes"},
        {"0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", false, std::nullopt},
        {"0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", false, "the trailer has more than 4 fields"},
        // Once the trailer has ended, what follows is the next request's.
        {"0\r\nA: 1\r\n\r\n" + std::string(300, 'x'), false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chunk_start_failure(c.pending, c.after_chunk_data, limits), c.failure)
            << "'" << c.pending.substr(0, 40) << "'";
}

TEST(RequestParser, FillsAHeadThatWasUsedBeforeFromScratch) {
    RequestHead head;
    const Limits limits = small_limits();
    {
        RequestParser first(head, limits);
        boost::system::error_code error;
        const std::string request =
            "OPTIONS /start HTTP/1.1\r\nHost: h\r\nOrigin: http://x\r\nContent-Type: a/b\r\n\r\n";
        first.put(boost::asio::buffer(request), error);
        ASSERT_FALSE(error);
        ASSERT_EQ(head.field_count(), 3U);
    }
    RequestParser second(head, limits);
    boost::system::error_code error;
    const std::string request = "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n";
    second.put(boost::asio::buffer(request), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(head.method(), "GET");
    EXPECT_EQ(head.field_count(), 1U);
    EXPECT_FALSE(head.has_content_type());
    EXPECT_EQ(head.origin(), "");
}

}  // namespace
}  // namespace quorvan
