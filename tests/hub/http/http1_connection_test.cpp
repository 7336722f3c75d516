// HTTP/1.x connections over a socket the test drives by hand: the bytes a client sends may arrive in any pieces, and
// the connection must answer them the same; the first bytes decide between HTTP/1.x and the HTTP/2 preface; a client
// that reads nothing of its answers holds the unsent output at its bound.

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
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

}  // namespace
}  // namespace quorvan
