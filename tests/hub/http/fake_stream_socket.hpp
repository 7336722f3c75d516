#pragma once

// A StreamSocket that a test drives by hand, for the transport and the connections over it: the test completes each
// read and write the connection asks for (in part, with nothing, with an error), and moves a manual clock for the
// deadlines.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api/control_plane.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadlines.hpp"
#include "hub/http/limits.hpp"
#include "os/stream_socket.hpp"

namespace quorvan::fake_socket {

namespace asio = boost::asio;
using boost::system::error_code;

// Time moves only when a test says so.
inline Deadlines::TimePoint manual_time = DeadlineClock::now();
inline Deadlines::TimePoint manual_now() { return manual_time; }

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

// What the service's hub gives a connection, made once, as the hub's is, since its event writer is never ended; the
// tests reach only what answers at once (no start, no stop).
inline ControlPlane& control() {
    static ControlPlane* const made = new ControlPlane(Limits{});
    return *made;
}

// The services of one connection over a fake socket, and the test's side of that socket.
class FakeSocketTest : public ::testing::Test {
protected:
    // Makes the services with `limits` and counts one connection in at the gate, as the acceptor does before it
    // hands a connection over; returns the socket to give it. open_services makes the services alone.
    std::unique_ptr<StreamSocket> open_socket(const Limits& limits) {
        open_services(limits);
        EXPECT_TRUE(gate_->enter_or_wait([] {}));
        return std::make_unique<FakeSocket>(io_, wire_);
    }
    const ConnectionServices& open_services(const Limits& limits) {
        limits_ = limits;
        gate_.emplace(limits_.max_connections);
        return services_.emplace(ConnectionServices{limits_, *gate_, body_budget_, answer_memory_, deadlines_,
                                                    control().api, control().blocking_work});
    }

    // Drops what the socket still holds of the connection once it is closed, and checks it broke no rule of the
    // socket.
    void release_wire() {
        run();
        // Whatever deadline is still armed passes, as the deadline thread would let it.
        pass(std::chrono::hours(1));
        EXPECT_EQ(wire_->faults, std::vector<std::string>{});
        wire_->reader.reset();
        wire_->writer.reset();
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
};

}  // namespace quorvan::fake_socket
