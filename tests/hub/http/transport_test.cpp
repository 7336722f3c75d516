// The transport over a socket the test drives by hand: writes the socket takes only in part, or not at all, a read
// of nothing, the client's end of input, errors on either side, the bound on unsent output and the lingering close.
// A small echo protocol stands for HTTP: it sends back what it reads while the output has room, and a 'Q' (or the
// end of input) asks for a lingering close.

#include "hub/http/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fake_stream_socket.hpp"

namespace quorvan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fake_socket::Wire;

// Sends back what it reads while the output has room; 'Q' or the end of input ends the connection with a lingering
// close.
class Echo final : public Transport {
public:
    using Transport::close;
    using Transport::output_full;
    using Transport::Transport;

    std::size_t received_calls = 0;
    std::size_t closed_calls = 0;
    std::size_t received_after_finish = 0;

private:
    void on_start() override {}
    void on_received() override {
        ++received_calls;
        if (finished_) ++received_after_finish;
        echo();
    }
    void on_sent() override { echo(); }
    bool wants_input() const override { return !finished_ && !output_full(); }
    void on_closed() override { ++closed_calls; }
    bool between_requests() const override { return output_idle(); }
    bool awaits_service() const override { return false; }

    void echo() {
        // A few bytes at a time, as a protocol makes one answer at a time while there is room.
        while (!finished_ && !output_full() && received().size() != 0) {
            const auto data = received().data();
            const std::string_view bytes(static_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 8));
            const std::size_t quit = bytes.find('Q');
            send(bytes.substr(0, quit));
            received().consume(quit == std::string_view::npos ? bytes.size() : quit + 1);
            if (quit != std::string_view::npos) finished_ = true;
        }
        if (!finished_ && input_ended() && received().size() == 0) finished_ = true;
        if (finished_) finish();
    }

    bool finished_ = false;
};

Limits small_limits() {
    Limits limits;
    limits.max_unsent_output_bytes = 64;
    limits.lingering_bytes = 100;
    limits.lingering_time = 1s;
    return limits;
}

class TransportTest : public fake_socket::FakeSocketTest {
protected:
    void open(Limits limits = small_limits()) {
        echo_ = std::make_shared<Echo>(open_socket(limits), boost::beast::flat_buffer{}, *services_);
        echo_->start();
        run();
    }

    void TearDown() override {
        if (echo_ && !wire_->closed) echo_->close();
        release_wire();
        if (echo_) {
            EXPECT_LE(echo_->closed_calls, 1U) << "the protocol is told once that its connection ended";
        }
        echo_.reset();
        run();
    }

    std::shared_ptr<Echo> echo_;
};

// However the socket takes the output, the client gets every byte once, in order, with one write pending at most,
// and the output never grows past its bound while the socket takes nothing.
TEST_F(TransportTest, EveryByteReachesTheClientInOrderHoweverTheSocketTakesIt) {
    const std::size_t takes[] = {SIZE_MAX, 0, 1, 3, 7, 64, 65};
    for (const std::size_t takes_now : takes) {
        SCOPED_TRACE("write_now takes " + std::to_string(takes_now));
        TearDown();
        wire_ = std::make_shared<Wire>();
        wire_->takes_now = takes_now;
        open();
        std::string expected;
        for (int piece = 0; piece < 40; ++piece) {
            const std::string bytes =
                std::string(static_cast<std::size_t>(piece % 23 + 1), static_cast<char>('a' + piece % 26));
            expected += bytes;
            // A client that stops reading holds the output at its bound: then nothing more is read.
            while (!wire_->read_pending()) {
                ASSERT_TRUE(wire_->write_pending()) << "neither reading nor writing";
                EXPECT_TRUE(echo_->output_full());
                complete_write();
            }
            arrive(bytes);
            const std::size_t unsent = expected.size() - wire_->sent_to_client.size();
            // Up to the bound, plus what the last answer put past it and the read the protocol has not echoed yet.
            EXPECT_LE(unsent, limits_.max_unsent_output_bytes + 8 + bytes.size());
        }
        drain_writes();
        EXPECT_EQ(wire_->sent_to_client, expected);
        EXPECT_FALSE(wire_->closed);
        EXPECT_TRUE(wire_->read_pending()) << "an idle connection waits for the next request";
    }
}

TEST_F(TransportTest, AReadOfNothingKeepsTheConnectionAndReadsAgain) {
    open();
    complete_read({}, 0);
    EXPECT_FALSE(wire_->closed);
    EXPECT_TRUE(wire_->read_pending());
    arrive("after");
    EXPECT_EQ(wire_->sent_to_client, "after");
}

// The end of the client's input is not the end of its answers: what it sent is answered, then the service ends its
// side and drains until the client closes too.
TEST_F(TransportTest, TheEndOfInputIsAnsweredFirstThenClosedLingering) {
    wire_->takes_now = 2;
    open();
    arrive("half-closed client");
    ASSERT_TRUE(wire_->write_pending());
    if (!wire_->read_pending()) complete_write();
    ASSERT_TRUE(wire_->read_pending());
    complete_read(asio::error::eof, 0);
    EXPECT_FALSE(wire_->shut_after) << "the sending side ended before the answers went out";
    drain_writes();
    EXPECT_EQ(wire_->sent_to_client, "half-closed client");
    ASSERT_TRUE(wire_->shut_after);
    EXPECT_EQ(*wire_->shut_after, std::string_view("half-closed client").size());
    EXPECT_FALSE(wire_->closed);
    ASSERT_TRUE(wire_->read_pending()) << "a lingering close drains the client's side";
    complete_read(asio::error::eof, 0);
    EXPECT_TRUE(wire_->closed);
    EXPECT_EQ(echo_->closed_calls, 1U);
}

// An error on either side ends the connection at once: no lingering, nothing more is written, and the protocol is
// told once.
TEST_F(TransportTest, AnErrorOnEitherSideClosesAtOnce) {
    const struct {
        const char* name;
        std::function<void()> cause;
    } failures[] = {
        {"a failed read", [this] { complete_read(asio::error::connection_reset, 0); }},
        {"a failed write",
         [this] {
             wire_->takes_now = 0;
             arrive("abc");
             complete_write(asio::error::broken_pipe);
         }},
        {"a failed write at once",
         [this] {
             wire_->write_now_error = asio::error::broken_pipe;
             arrive("abc");
         }},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        TearDown();
        wire_ = std::make_shared<Wire>();
        open();
        failure.cause();
        EXPECT_TRUE(wire_->closed);
        EXPECT_FALSE(wire_->shut_after) << "an abrupt close lingers for nothing";
        EXPECT_EQ(echo_->closed_calls, 1U);
        EXPECT_FALSE(wire_->read_pending());
        EXPECT_FALSE(wire_->write_pending());
        // Nothing holds a closed connection, no deadline either: its memory and its share of the bounds go at once.
        const std::weak_ptr<Echo> closed = echo_;
        echo_.reset();
        run();
        EXPECT_TRUE(closed.expired()) << "the closed connection is still held";
    }
}

TEST_F(TransportTest, ALingeringCloseDropsWhatItDrainsUpToItsBytes) {
    open();
    arrive("bye Q and what follows is not echoed");
    EXPECT_EQ(wire_->sent_to_client, "bye ");
    ASSERT_TRUE(wire_->shut_after);
    const std::size_t calls = echo_->received_calls;
    // 100 bytes may be drained; the read after them closes.
    ASSERT_TRUE(wire_->read_pending());
    arrive(std::string(60, 'x'));
    ASSERT_FALSE(wire_->closed);
    arrive(std::string(40, 'x'));
    ASSERT_FALSE(wire_->closed) << "exactly the lingering bytes may be drained";
    arrive("x");
    EXPECT_TRUE(wire_->closed);
    EXPECT_EQ(echo_->received_calls, calls) << "the protocol saw what a closing connection drained";
    EXPECT_EQ(wire_->sent_to_client, "bye ");
}

TEST_F(TransportTest, ALingeringCloseEndsAfterItsTime) {
    open();
    arrive("Q");
    ASSERT_TRUE(wire_->shut_after);
    pass(limits_.lingering_time - 1ms);
    EXPECT_FALSE(wire_->closed);
    arrive("still draining");
    pass(1ms);
    EXPECT_TRUE(wire_->closed) << "a client that keeps sending holds a closing connection no longer";
}

TEST_F(TransportTest, ALingeringCloseEndsOnAnErrorOfTheDrainingRead) {
    open();
    arrive("Q");
    complete_read(asio::error::connection_reset, 0);
    EXPECT_TRUE(wire_->closed);
}

// A read takes no more than one read's worth, and a closing connection drains into no buffer of its own: a
// thousand of them hold no buffer each.
TEST_F(TransportTest, AClosingConnectionGivesUpItsReceiveBuffer) {
    open();
    arrive(std::string(200, 'y') + "Q");
    EXPECT_LE(wire_->largest_read, 64U * 1024);
    ASSERT_TRUE(wire_->read_pending());
    const void* drained_into = wire_->read_buffer->data();
    complete_read({}, 10);
    ASSERT_TRUE(wire_->read_pending());
    EXPECT_EQ(wire_->read_buffer->data(), drained_into) << "every draining read goes into the worker's one buffer";
}

}  // namespace
}  // namespace quorvan
