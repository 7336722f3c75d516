// The transport over a socket the test drives by hand: writes the socket takes only in part, or not at all, a read
// of nothing, the client's end of input, errors on either side, the bound on unsent output and the lingering close.
// A small echo protocol stands for HTTP: it sends back what it reads while the output has room, and a 'Q' (or the
// end of input) asks for a lingering close.

#include "hub/http/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/control_plane.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadlines.hpp"

namespace quorvan {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Time moves only when a test says so.
Deadlines::TimePoint manual_time = DeadlineClock::now();
Deadlines::TimePoint manual_now() { return manual_time; }

// The client's side of the fake socket, and what the transport did to it. At most one read and one write may be
// pending: a second one is a fault of the transport, recorded in `faults`.
struct Wire {
    std::string sent_to_client;        // every byte the socket took, in order
    std::size_t takes_now = SIZE_MAX;  // how much write_now takes per call (0: the socket is full)
    error_code write_now_error;        // what write_now fails with
    std::size_t available = 0;         // bytes arrived and not read, as the socket reports them
    std::optional<asio::mutable_buffer> read_buffer;
    std::shared_ptr<StreamSocket::Owner> reader;
    std::string writing;  // the pending write's bytes
    std::shared_ptr<StreamSocket::Owner> writer;
    std::optional<std::size_t> shut_after;  // bytes sent to the client when the service ended its side
    bool closed = false;
    std::size_t largest_read = 0;
    std::vector<std::string> faults;

    bool read_pending() const { return reader != nullptr; }
    bool write_pending() const { return writer != nullptr; }
};

class FakeSocket final : public StreamSocket {
public:
    FakeSocket(asio::io_context& io, std::shared_ptr<Wire> wire) : io_(io), wire_(std::move(wire)) {}

    asio::any_io_executor executor() override { return io_.get_executor(); }
    void async_read_some(asio::mutable_buffer buffer, std::shared_ptr<Owner> owner) override {
        if (wire_->read_pending()) wire_->faults.push_back("a second read while one is pending");
        if (wire_->closed) wire_->faults.push_back("a read after the close");
        wire_->largest_read = std::max(wire_->largest_read, buffer.size());
        wire_->read_buffer = buffer;
        wire_->reader = std::move(owner);
    }
    void async_write(std::span<const asio::const_buffer> buffers, std::shared_ptr<Owner> owner) override {
        if (wire_->write_pending()) wire_->faults.push_back("a second write while one is pending");
        if (wire_->closed) wire_->faults.push_back("a write after the close");
        wire_->writing.clear();
        for (const asio::const_buffer& buffer : buffers)
            wire_->writing.append(static_cast<const char*>(buffer.data()), buffer.size());
        wire_->writer = std::move(owner);
    }
    std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& error) override {
        if (wire_->closed) wire_->faults.push_back("a write after the close");
        if (wire_->write_pending()) wire_->faults.push_back("a write beside a pending one");
        if (wire_->write_now_error) {
            error = wire_->write_now_error;
            return 0;
        }
        std::size_t room = wire_->takes_now;
        std::size_t taken = 0;
        for (const asio::const_buffer& buffer : buffers) {
            const std::size_t size = std::min(room, buffer.size());
            wire_->sent_to_client.append(static_cast<const char*>(buffer.data()), size);
            taken += size;
            room -= size;
            if (room == 0) break;
        }
        return taken;
    }
    std::size_t available(error_code&) override { return wire_->available; }
    void shutdown_send() override {
        if (wire_->write_pending()) wire_->faults.push_back("the sending side ended while a write is pending");
        if (!wire_->shut_after) wire_->shut_after = wire_->sent_to_client.size();
    }
    void close() override {
        wire_->closed = true;
        // As a real socket does: what was pending completes, aborted, on the worker.
        if (auto reader = std::move(wire_->reader))
            asio::post(io_, [reader] { reader->on_read(asio::error::operation_aborted, 0); });
        if (auto writer = std::move(wire_->writer))
            asio::post(io_, [writer] { writer->on_written(asio::error::operation_aborted, 0); });
    }

private:
    asio::io_context& io_;
    std::shared_ptr<Wire> wire_;
};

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

// What the service's hub gives a connection. The control API is never reached by the echo; it is made once.
ControlPlane& control() {
    static ControlPlane* const made = new ControlPlane(Limits{});
    return *made;
}

Limits small_limits() {
    Limits limits;
    limits.max_unsent_output_bytes = 64;
    limits.lingering_bytes = 100;
    limits.lingering_time = 1s;
    return limits;
}

class TransportTest : public ::testing::Test {
protected:
    void open(Limits limits = small_limits()) {
        limits_ = limits;
        gate_.emplace(limits_.max_connections);
        services_.emplace(ConnectionServices{limits_, *gate_, body_budget_, answer_memory_, deadlines_, control().api,
                                             control().blocking_work});
        // The acceptor counts a connection in before it hands it over.
        ASSERT_TRUE(gate_->enter_or_wait([] {}));
        echo_ =
            std::make_shared<Echo>(std::make_unique<FakeSocket>(io_, wire_), boost::beast::flat_buffer{}, *services_);
        echo_->start();
        run();
    }

    void TearDown() override {
        if (echo_ && !wire_->closed) echo_->close();
        run();
        // Whatever deadline is still armed passes, as the deadline thread would let it.
        pass(std::chrono::hours(1));
        EXPECT_EQ(wire_->faults, std::vector<std::string>{});
        if (echo_) {
            EXPECT_LE(echo_->closed_calls, 1U) << "the protocol is told once that its connection ended";
        }
        wire_->reader.reset();
        wire_->writer.reset();
        echo_.reset();
        run();
    }

    void run() {
        io_.restart();
        io_.poll();
    }

    // The client's bytes arrive for the pending read.
    void arrive(std::string_view bytes) {
        ASSERT_TRUE(wire_->read_pending()) << "no read pending for '" << bytes << "'";
        ASSERT_LE(bytes.size(), wire_->read_buffer->size());
        std::memcpy(wire_->read_buffer->data(), bytes.data(), bytes.size());
        complete_read({}, bytes.size());
    }
    void complete_read(error_code error, std::size_t size) {
        ASSERT_TRUE(wire_->read_pending());
        const auto reader = std::move(wire_->reader);
        wire_->read_buffer.reset();
        reader->on_read(error, size);
        run();
    }
    // The pending write completes: whole, or with an error after nothing.
    void complete_write(error_code error = {}) {
        ASSERT_TRUE(wire_->write_pending());
        const auto writer = std::move(wire_->writer);
        const std::size_t size = error ? 0 : wire_->writing.size();
        if (!error) wire_->sent_to_client += wire_->writing;
        wire_->writing.clear();
        writer->on_written(error, size);
        run();
    }
    void drain_writes() {
        for (int writes = 0; wire_->write_pending() && writes < 10000; ++writes) complete_write();
    }
    // Passes the time; due deadlines reach the worker.
    void pass(Deadlines::TimePoint::duration duration) {
        manual_time += duration;
        deadlines_.hand_out_due(manual_time);
        run();
    }

    Limits limits_;
    asio::io_context io_{1};
    Deadlines deadlines_{&manual_now};
    std::optional<ConnectionGate> gate_;
    MemoryBudget body_budget_{1 << 20};
    AnswerMemory answer_memory_{1 << 20};
    std::optional<ConnectionServices> services_;
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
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
