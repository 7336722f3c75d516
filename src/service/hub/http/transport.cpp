#include "hub/http/transport.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "hub/http/admission.hpp"
#include "hub/http/limits.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t read_size = 16 * 1024;

}  // namespace

std::size_t write_now(tcp::socket& socket, std::string_view bytes, error_code& error) {
    const std::size_t written = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) error = {};
    return written;
}

Transport::Transport(tcp::socket socket, boost::beast::flat_buffer received, const ConnectionLimits& limits)
    : limits_(limits),
      socket_(std::move(socket)),
      deadline_(socket_.get_executor(), limits.request_head_timeout),
      received_(std::move(received)) {}

Transport::~Transport() {
    // The acceptor counted this connection in; a handed-over socket is counted by its next transport.
    if (counted_) connection_gate().leave();
}

void Transport::start() {
    std::lock_guard lock(mutex_);
    error_code ignored;
    socket_.non_blocking(true, ignored);
    // A new connection owes its first request head.
    expire_after(limits_.request_head_timeout);
    // The expiry is posted as a close under the lock, so it ends the connection whichever operation is pending,
    // or none (an expiry between two operations is not lost).
    deadline_.watch(shared_from_this(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->post_locked([raw = self.get()] { raw->close(); });
    });
    on_start();
    pump();
}

bool Transport::output_full() const { return output_.size() + in_flight_.size() >= limits_.max_unsent_output_bytes; }

void Transport::pump() {
    // Protocol steps called from here may ask to pump again; the loop below covers them.
    if (in_pump_) return;
    in_pump_ = true;
    for (;;) {
        if (phase_ == Phase::closed) break;
        if (!output_.empty() && !writing_) write_out();
        if (phase_ == Phase::closed) break;
        if (phase_ == Phase::finishing && output_idle()) begin_lingering();
        if (phase_ == Phase::lingering) {
            if (!reading_) read_some();
            break;
        }
        if (phase_ == Phase::open && !reading_ && !input_ended_ && wants_input()) read_some();
        if (output_.empty() || writing_) break;
    }
    in_pump_ = false;
}

void Transport::read_some() {
    reading_ = true;
    socket_.async_read_some(
        received_.prepare(read_size),
        [self = shared_from_this()](const error_code& error, std::size_t size) { self->on_read(error, size); });
}

void Transport::on_read(const error_code& error, std::size_t size) {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::lingering) {
        lingered_bytes_ += size;
        if (error || lingered_bytes_ > HttpLimits::lingering_bytes) return close();
        return pump();
    }
    if (error) {
        // The client ended its side: what it sent is still answered, then the connection ends.
        if (error != asio::error::eof) return close();
        input_ended_ = true;
    } else {
        received_.commit(size);
    }
    if (phase_ == Phase::open) on_received();
    pump();
}

void Transport::write_out() {
    while (!output_.empty() && !writing_ && phase_ != Phase::closed) {
        error_code error;
        const std::size_t written = write_now(socket_, output_, error);
        if (error) return close();
        if (written < output_.size()) {
            output_.erase(0, written);
            in_flight_.swap(output_);
            writing_ = true;
            asio::async_write(
                socket_, asio::buffer(in_flight_),
                [self = shared_from_this()](const error_code& failure, std::size_t) { self->on_written(failure); });
            return;
        }
        output_.clear();
        if (phase_ == Phase::open) on_sent();
    }
}

void Transport::on_written(const error_code& error) {
    std::lock_guard lock(mutex_);
    writing_ = false;
    in_flight_.clear();
    if (phase_ == Phase::closed) return;
    if (error) return close();
    if (phase_ == Phase::open) on_sent();
    pump();
}

void Transport::finish() {
    if (phase_ == Phase::open) phase_ = Phase::finishing;
}

void Transport::begin_lingering() {
    phase_ = Phase::lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    received_.consume(received_.size());
    expire_after(HttpLimits::lingering_time);
}

void Transport::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    deadline_.stop();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

tcp::socket Transport::hand_over(boost::beast::flat_buffer& received) {
    phase_ = Phase::closed;
    deadline_.stop();
    counted_ = false;
    received = std::move(received_);
    return std::move(socket_);
}

}  // namespace quorvan
