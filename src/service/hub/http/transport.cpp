#include "hub/http/transport.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <type_traits>

#include "hub/http/admission.hpp"
#include "hub/http/limits.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t read_size = 16 * 1024;
// While a body streams in, or is drained before a close, reads are larger: fewer system calls per megabyte.
constexpr std::size_t body_read_size = 64 * 1024;
// While the answer memory is spent, a connection with more than this unsent of its own makes no further answers;
// one with less may still answer, so that a client that reads is never held up by those that do not.
constexpr std::size_t own_unsent_while_spent = 4 * 1024;
// A sent piece's storage is kept for the next output up to this size.
constexpr std::size_t kept_output_capacity = 64 * 1024;

// The gate's clock is the deadlines' clock: one reading serves both.
static_assert(std::is_same_v<DeadlineClock, std::chrono::steady_clock>);
ConnectionGate::Ticks ticks_of(DeadlineClock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

Transport::Transport(std::unique_ptr<StreamSocket> socket, boost::beast::flat_buffer received,
                     const ConnectionServices& services)
    : services_(services),
      socket_(std::move(socket)),
      deadline_(services.deadlines, socket_->executor(), services.limits.request_head_timeout),
      answer_deadline_(services.deadlines, socket_->executor(), services.limits.stall_timeout),
      received_(std::move(received)) {}

Transport::~Transport() {
    services_.gate.part(*this);
    // Only now are the queued pieces surely out of every write: a socket of the completion model may still have
    // been reading them after the close.
    for (const OutputPiece& piece : queued_)
        if (piece.shared) services_.answer_memory.release(piece.shared);
    if (reported_own_bytes_ != 0) services_.answer_memory.own_bytes_changed(reported_own_bytes_, 0);
    // The acceptor counted this connection in; a handed-over socket is counted by its next transport.
    if (counted_) services_.gate.leave();
}

void Transport::start() {
    // The acceptor's thread hands the connection over; from here on only its worker touches it.
    asio::post(socket_->executor(), [self = shared_from_this()] { self->begin(); });
}

void Transport::begin() {
    // A new connection owes its first request head.
    expire_after(services_.limits.request_head_timeout);
    // The expiry arrives on the worker and closes the connection whichever operation is pending, or none (an expiry
    // between two operations is not lost).
    keep_watching();
    // A new connection owes its first request.
    const ConnectionGate::Ticks now = ConnectionGate::ticks_now();
    phase.store(ConnectionPhase::request, std::memory_order_relaxed);
    phase_since.store(now, std::memory_order_relaxed);
    progress_at.store(now, std::memory_order_relaxed);
    last_phase_since_ = now;
    services_.gate.join(*this);
    on_start();
    pump();
}

void Transport::keep_watching() {
    deadline_.watch(shared_from_this(), [this] { on_deadline(); });
}

void Transport::note_phase() {
    const std::size_t own = own_unsent() / AnswerMemory::own_bytes_piece * AnswerMemory::own_bytes_piece;
    if (own != reported_own_bytes_) {
        services_.answer_memory.own_bytes_changed(reported_own_bytes_, own);
        reported_own_bytes_ = own;
    }
    // A closed connection has no phase: a deadline armed now would hold it until it passed.
    if (phase_ == Phase::closed) return;
    // A connection that only drains a request after its answer went out idles too.
    const bool idle = (phase_ == Phase::open && output_idle() && between_requests()) || phase_ == Phase::lingering;
    ConnectionPhase now_in = ConnectionPhase::idle;
    if (!idle) {
        if (!output_idle() || owes_answer())
            now_in = ConnectionPhase::answer;
        else if (awaits_service())
            now_in = ConnectionPhase::service;
        else
            now_in = ConnectionPhase::request;
    }
    const ConnectionPhase was_in = phase.load(std::memory_order_relaxed);
    if (now_in != was_in) {
        const DeadlineClock::time_point at = DeadlineClock::now();
        const ConnectionGate::Ticks now = std::max<ConnectionGate::Ticks>(1, ticks_of(at));  // never 0, "not set"
        phase_bytes.store(0, std::memory_order_relaxed);
        phase_since.store(now, std::memory_order_relaxed);
        progress_at.store(now, std::memory_order_relaxed);
        phase.store(now_in, std::memory_order_relaxed);
        last_phase_since_ = now;
        idle_since.store(idle ? now : 0, std::memory_order_relaxed);
        if (now_in == ConnectionPhase::answer) {
            answer_deadline_.expire_at(at + services_.limits.stall_timeout);
            // Watched from the first answer that waits for its client: most connections never have one.
            if (!watching_answer_) {
                watching_answer_ = true;
                answer_deadline_.watch(shared_from_this(), [this] { close(); });
            }
        } else if (was_in == ConnectionPhase::answer) {
            answer_deadline_.suspend();
        }
        if (idle && services_.gate.waiting()) services_.gate.make_room();
    }
}

void Transport::note_progress(std::size_t bytes) {
    if (bytes == 0) return;
    const ConnectionPhase in = phase.load(std::memory_order_relaxed);
    if (in != ConnectionPhase::request && in != ConnectionPhase::answer) return;
    phase_bytes.store(phase_bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    const DeadlineClock::time_point now = DeadlineClock::now();
    progress_at.store(ticks_of(now), std::memory_order_relaxed);
    if (in == ConnectionPhase::answer) answer_deadline_.expire_at(now + services_.limits.stall_timeout);
}

void Transport::note_body_held(std::size_t bytes) {
    // Called as body bytes arrive or the share grows: either is progress.
    if (bytes != 0) body_progress_at.store(ConnectionGate::ticks_now(), std::memory_order_relaxed);
    body_bytes_held.store(bytes, std::memory_order_relaxed);
}

std::shared_ptr<ConnectionGate::Member> Transport::claim() { return weak_from_this().lock(); }

void Transport::close_for_room(ConnectionGate::Ticks chosen_phase_since) {
    post_step([this, chosen_phase_since] {
        if (chosen_phase_since != 0) {
            // Chosen as slow: it goes unless it has moved on to another phase since.
            if (last_phase_since_ == chosen_phase_since)
                close();
            else
                services_.gate.make_room();
            return;
        }
        // Bytes that arrived but are not read yet are a request: the connection no longer idles. (A draining
        // connection has nothing more to answer, whatever arrives.)
        error_code error;
        const bool request_arrived = phase_ == Phase::open && (socket_->available(error) != 0 || error);
        if (idle_since.load(std::memory_order_relaxed) != 0 && !request_arrived)
            close();
        else
            services_.gate.make_room();
    });
}

void Transport::close_to_relieve() {
    post_step([this] { close(); });
}

bool Transport::output_full() const {
    return output_.size() + queued_bytes_ >= services_.limits.max_unsent_output_bytes ||
           (own_unsent() > own_unsent_while_spent && services_.answer_memory.spent());
}

void Transport::send_shared(const std::shared_ptr<const std::string>& bytes) {
    // A small body costs less copied than as a buffer of its own.
    if (bytes->size() <= shared_copy_limit) return send(*bytes);
    queue_output();
    queued_.push_back({{}, bytes, 0});
    queued_bytes_ += bytes->size();
}

void Transport::pump() {
    // Protocol steps called from here may ask to pump again; the loop below covers them.
    if (in_pump_) return;
    in_pump_ = true;
    for (;;) {
        if (phase_ == Phase::closed) break;
        if ((!output_.empty() || !queued_.empty()) && !writing_) write_out();
        if (phase_ == Phase::closed) break;
        if (phase_ == Phase::finishing && output_idle()) begin_lingering();
        if (phase_ == Phase::lingering) {
            if (!reading_) read_some();
            break;
        }
        if (phase_ == Phase::open && !reading_ && !input_ended_ && wants_input()) read_some();
        if ((output_.empty() && queued_.empty()) || writing_) break;
    }
    in_pump_ = false;
    note_phase();
}

void Transport::read_some() {
    reading_ = true;
    if (phase_ == Phase::lingering) {
        // What a closing connection drains is dropped unread, so all of a worker's closing connections read into
        // one buffer of its thread: a thousand of them hold no buffer each. Its own buffer goes now that no read is
        // pending into it.
        received_.consume(received_.size());
        received_.shrink_to_fit();
        thread_local const std::unique_ptr<char[]> drained = std::make_unique<char[]>(body_read_size);
        socket_->async_read_some(asio::buffer(drained.get(), body_read_size), shared_from_this());
        return;
    }
    // A body is read no further than the budget it holds: what waits unread in the buffer is memory too.
    const std::size_t wanted = reads_body() ? std::clamp<std::size_t>(body_read_room(), 1, body_read_size) : read_size;
    // A large request may have grown the buffer; between requests a connection keeps no more than one read's worth.
    if (received_.size() == 0 && received_.capacity() > wanted) received_.shrink_to_fit();
    socket_->async_read_some(received_.prepare(wanted), shared_from_this());
}

void Transport::on_read(const error_code& error, std::size_t size) {
    reading_ = false;
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::lingering) {
        lingered_bytes_ += size;
        if (error || lingered_bytes_ > services_.limits.lingering_bytes) return close();
        return pump();
    }
    if (error) {
        // The client ended its side: what it sent is still answered, then the connection ends.
        if (error != asio::error::eof) return close();
        input_ended_ = true;
    } else {
        received_.commit(size);
        note_progress(size);
    }
    if (phase_ == Phase::open) on_received();
    pump();
}

void Transport::write_out() {
    while (!writing_ && phase_ != Phase::closed && (!output_.empty() || !queued_.empty())) {
        error_code error;
        // A short write means the socket takes no more now (a socket of the completion model takes nothing here):
        // the rest goes with a write that completes later, without asking the socket again.
        bool taken_all_it_could = false;
        if (queued_.empty()) {
            // The usual case, one answer or a few: written straight from the output.
            const asio::const_buffer whole(output_.data(), output_.size());
            const std::size_t written = socket_->write_now({&whole, 1}, error);
            if (error) return close();
            note_progress(written);
            if (written == output_.size()) {
                output_.clear();
                if (phase_ == Phase::open) on_sent();
                continue;
            }
            output_.erase(0, written);
            taken_all_it_could = true;
        }
        queue_output();
        const std::size_t gathered = gather_queued();
        if (!taken_all_it_could) {
            const std::size_t written = socket_->write_now(gathered_, error);
            if (error) return close();
            note_progress(written);
            consume_queued(written);
            if (written == gathered) {
                if (phase_ == Phase::open) on_sent();
                continue;
            }
            gather_queued();
        }
        // New output goes to `output_` meanwhile.
        writing_ = true;
        socket_->async_write(gathered_, shared_from_this());
        return;
    }
}

void Transport::queue_output() {
    if (output_.empty()) return;
    queued_bytes_ += output_.size();
    queued_own_bytes_ += output_.size();
    queued_.push_back({std::move(output_), nullptr, 0});
    output_ = std::move(spare_output_);
    output_.clear();
}

std::size_t Transport::gather_queued() {
    constexpr std::size_t most_buffers = 16;  // per system call
    gathered_.clear();
    std::size_t total = 0;
    for (const OutputPiece& piece : queued_) {
        if (gathered_.size() == most_buffers) break;
        const std::string_view unsent = piece.unsent();
        gathered_.emplace_back(unsent.data(), unsent.size());
        total += unsent.size();
    }
    return total;
}

void Transport::consume_queued(std::size_t bytes) {
    while (bytes != 0) {
        OutputPiece& front = queued_.front();
        const std::size_t unsent = front.unsent().size();
        const std::size_t taken = std::min(bytes, unsent);
        front.sent += taken;
        queued_bytes_ -= taken;
        if (!front.shared) queued_own_bytes_ -= taken;
        bytes -= taken;
        if (taken < unsent) return;
        if (front.shared) services_.answer_memory.release(front.shared);
        if (!front.shared && front.own.capacity() <= kept_output_capacity &&
            front.own.capacity() > spare_output_.capacity())
            spare_output_ = std::move(front.own);
        queued_.pop_front();
    }
}

void Transport::on_written(const error_code& error, std::size_t size) {
    writing_ = false;
    if (phase_ == Phase::closed) return;
    if (error) return close();
    note_progress(size);
    consume_queued(size);
    if (phase_ == Phase::open) on_sent();
    pump();
}

void Transport::finish() {
    if (phase_ == Phase::open) phase_ = Phase::finishing;
}

void Transport::begin_lingering() {
    phase_ = Phase::lingering;
    socket_->shutdown_send();
    received_.consume(received_.size());
    expire_after(services_.limits.lingering_time);
}

void Transport::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    idle_since.store(0, std::memory_order_relaxed);
    services_.gate.part(*this);
    on_closed();
    deadline_.stop();
    answer_deadline_.stop();
    socket_->close();
}

std::unique_ptr<StreamSocket> Transport::hand_over(boost::beast::flat_buffer& received) {
    phase_ = Phase::closed;
    services_.gate.part(*this);
    deadline_.stop();
    answer_deadline_.stop();
    counted_ = false;
    received = std::move(received_);
    return std::move(socket_);
}

}  // namespace quorvan
