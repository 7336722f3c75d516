// HTTP/1.x connections over a socket the test drives by hand: the bytes a client sends may arrive in any pieces, and
// the connection must answer them the same; the first bytes decide between HTTP/1.x and the HTTP/2 preface; a client
// that reads nothing of its answers holds the unsent output at its bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_stream_socket.hpp"
#include "hub/http/connections.hpp"

namespace quorvan {
namespace {

namespace asio = boost::asio;

class Http1ConnectionTest : public fake_socket::FakeSocketTest {
protected:
    void TearDown() override {
        if (!wire_->closed && wire_->read_pending()) complete_read(asio::error::connection_reset, 0);
        release_wire();
    }

    void open(const Limits& limits = {}) {
        serve_connection(open_socket(limits), *services_);
        run();
    }

    // The client's bytes arrive in `pieces`, each once the connection reads again; then the client ends its side
    // and the connection closes lingering. Returns what the client got, dates left out.
    std::string answers_to(const std::vector<std::string_view>& pieces) {
        open();
        for (std::string_view piece : pieces) {
            while (!piece.empty()) {
                drain_writes();
                if (!wire_->read_pending()) {
                    ADD_FAILURE() << "the connection reads no more with " << piece.size() << " bytes to come";
                    return wire_->sent_to_client;
                }
                const std::string_view read = piece.substr(0, wire_->read_buffer->size());
                arrive(read);
                piece.remove_prefix(read.size());
            }
        }
        drain_writes();
        if (wire_->read_pending()) complete_read(asio::error::eof, 0);
        drain_writes();
        EXPECT_TRUE(wire_->closed || wire_->shut_after) << "the connection did not end after the client's end";
        static const std::regex date("date: [^\r]*\r\n");
        return std::regex_replace(wire_->sent_to_client, date, "date: <date>\r\n");
    }

    // Starts a connection anew for the next case.
    void reopen() {
        TearDown();
        wire_ = std::make_shared<fake_socket::Wire>();
    }
};

// Pipelined requests of every framing: a plain head, a body by length and the empty line some clients send after
// it, a HEAD, a chunked body, and a last request that asks for the close.
constexpr std::string_view pipelined =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc\r\n"
    "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::vector<std::string> status_lines(const std::string& answers) {
    std::vector<std::string> lines;
    for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
        lines.push_back(answers.substr(at, answers.find("\r\n", at) - at));
    return lines;
}

TEST_F(Http1ConnectionTest, AnswersTheSameHoweverTheRequestsArriveInPieces) {
    const std::string whole = answers_to({pipelined});
    const std::string not_allowed = "HTTP/1.1 405 Method Not Allowed";
    EXPECT_EQ(status_lines(whole),
              (std::vector<std::string>{"HTTP/1.1 200 OK", not_allowed, not_allowed, not_allowed, "HTTP/1.1 200 OK"}));
    // The HEAD answer carries no body; only the last answer announces the close.
    EXPECT_NE(whole.find("HTTP method not allowed" + not_allowed), std::string::npos);
    EXPECT_NE(whole.find("date: <date>\r\n\r\n" + not_allowed), std::string::npos) << whole;
    EXPECT_EQ(whole.find("connection: close"), whole.rfind("connection: close"));
    EXPECT_GT(whole.find("connection: close"), whole.rfind("HTTP/1.1 "));

    // Every split in two, then one byte at a time.
    for (std::size_t split = 1; split < pipelined.size(); ++split) {
        reopen();
        ASSERT_EQ(answers_to({pipelined.substr(0, split), pipelined.substr(split)}), whole) << "split at " << split;
    }
    reopen();
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < pipelined.size(); ++at) bytes.push_back(pipelined.substr(at, 1));
    EXPECT_EQ(answers_to(bytes), whole);
}

// The frames of HTTP/2 output: each one's type and flags.
std::vector<std::pair<int, int>> frames_of(std::string_view output) {
    std::vector<std::pair<int, int>> frames;
    while (output.size() >= 9) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(output[at]); };
        const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
        frames.emplace_back(byte(3), byte(4));
        output.remove_prefix(std::min(output.size(), 9 + length));
    }
    return frames;
}

constexpr int settings_frame = 4;
constexpr int ack = 1;
// The client's preface, then an empty SETTINGS frame of its own.
constexpr std::string_view http2_opening{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33};

// However the preface arrives, the connection goes over to HTTP/2 with the bytes that came with it: the service's
// SETTINGS come first, and the client's are acknowledged.
TEST_F(Http1ConnectionTest, HandsThePrefaceAndWhatFollowsItToHttp2HoweverItArrives) {
    for (std::size_t split = 1; split <= http2_opening.size(); ++split) {
        reopen();
        open();
        arrive(http2_opening.substr(0, split));
        if (split < http2_opening.size()) arrive(http2_opening.substr(split));
        drain_writes();
        const auto frames = frames_of(wire_->sent_to_client);
        ASSERT_FALSE(frames.empty()) << "split at " << split;
        EXPECT_EQ(frames.front(), std::make_pair(settings_frame, 0)) << "split at " << split;
        EXPECT_NE(std::find(frames.begin(), frames.end(), std::make_pair(settings_frame, ack)), frames.end())
            << "split at " << split;
    }
}

// Bytes that part from the preface are HTTP/1, however far they follow it; a client that leaves before the preface
// is known either way gets nothing.
TEST_F(Http1ConnectionTest, TellsHttp1FromThePrefaceByTheFirstByteThatDiffers) {
    struct Case {
        std::string_view sent;
        std::string_view status_line;
    };
    const Case cases[] = {
        {"PUT /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"PRI * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", ""},
    };
    for (const Case& c : cases) {
        reopen();
        std::vector<std::string_view> bytes;
        for (std::size_t at = 0; at < c.sent.size(); ++at) bytes.push_back(c.sent.substr(at, 1));
        const std::string answers = answers_to(bytes);
        EXPECT_EQ(answers.substr(0, answers.find("\r\n")), c.status_line) << c.sent;
    }
}

// A client that sends requests and reads none of the answers: the connection stops reading once the unsent output
// reaches its bound, and every answer still goes out, in order, once the client reads.
TEST_F(Http1ConnectionTest, StopsReadingWhileItsAnswersAreUnsent) {
    Limits limits;
    limits.max_unsent_output_bytes = 512;
    wire_->takes_now = 0;
    open(limits);
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::size_t sent = 0;
    while (wire_->read_pending() && sent < 100) {
        arrive(ping);
        ++sent;
    }
    ASSERT_LT(sent, 100U) << "the connection kept reading";
    // One answer is about 130 bytes: the bound, and the one that went past it.
    EXPECT_LE(wire_->writing.size(), limits.max_unsent_output_bytes + 200);
    while (wire_->write_pending() || wire_->read_pending()) {
        if (wire_->write_pending()) {
            complete_write();
        } else if (sent < 100) {
            arrive(ping);
            ++sent;
        } else {
            break;
        }
    }
    EXPECT_EQ(status_lines(wire_->sent_to_client), std::vector<std::string>(100, "HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace quorvan
