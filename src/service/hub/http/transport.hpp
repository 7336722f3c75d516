#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadlines.hpp"
#include "hub/http/http_date.hpp"
#include "hub/http/limits.hpp"
#include "os/stream_socket.hpp"

namespace quorvan {

// What both protocols share about one accepted connection: the socket, its deadline, the answers waiting to be
// sent (bounded: a protocol produces more only while `output_full` is false), and the end of the connection,
// either at once or by a lingering close.
//
// A connection lives on one worker: its socket's executor, a single-threaded context. Its own completions (reads,
// writes) run there, and everything that reaches it from other threads (the reply of work it handed off, a share
// of a budget it waited for, its deadline, a request to make room) is posted there through `post_step`. So the
// protocol and the socket are only ever touched by that one thread, and take no lock. At most one read and one
// write are pending at a time.
class Transport : public std::enable_shared_from_this<Transport>,
                  public ConnectionGate::Member,
                  public StreamSocket::Owner {
public:
    Transport(std::unique_ptr<StreamSocket> socket, boost::beast::flat_buffer received,
              const ConnectionServices& services);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Arms the deadline and lets the protocol begin with what was already received, on the connection's worker.
    void start();

protected:
    using Clock = DeadlineClock;

    // The protocol, always called on the connection's worker.
    virtual void on_start() = 0;
    // New bytes are in `received()`, or the client ended its side (`input_ended()`).
    virtual void on_received() = 0;
    // Some output was taken by the socket: the protocol may produce more.
    virtual void on_sent() = 0;
    // Whether the protocol wants more bytes from the client now.
    virtual bool wants_input() const = 0;
    // The connection has ended (the client left, or the service ended it): work still pending for it is withdrawn.
    virtual void on_closed() {}
    // Whether the connection idles between requests: it answered one, and nothing of another has arrived. At the
    // connection cap such a connection may be closed to make room.
    virtual bool between_requests() const = 0;
    // Whether a request body is streaming in, which is read in larger pieces.
    virtual bool reads_body() const { return false; }
    // How many bytes of a body the connection may read now: what it holds of the body budget and has not filled.
    virtual std::size_t body_read_room() const { return SIZE_MAX; }
    // Whether the connection waits for the service (an answer being made, a budget): its client is not late.
    virtual bool awaits_service() const = 0;
    // Whether an answer was made that the socket has not taken whole, beyond what the output holds (an HTTP/2
    // stream that waits for its client's window): the client paces the connection.
    virtual bool owes_answer() const { return false; }
    // The connection's deadline passed. Unless the protocol knows better (a stalled HTTP/2 stream is reset, the
    // connection goes on), the connection ends.
    virtual void on_deadline() { close(); }

    // Runs `step` on the connection's worker, unless the connection has ended by then, then moves the socket on
    // (sends, reads or closes as the state asks). For completions of work, budgets and timers, from any thread.
    template <class Step>
    void post_step(Step step) {
        boost::asio::post(socket_->executor(), [self = shared_from_this(), this, step = std::move(step)]() mutable {
            if (phase_ == Phase::closed) return;
            step();
            pump();
        });
    }

    // A callback for a shared budget that resumes this connection with `step`, unless it has ended meanwhile. It
    // holds the connection weakly: one that ends while it waits must not be kept, with what it holds, until some
    // other connection gives memory back.
    template <class Step>
    std::function<void()> resumer(Step step) {
        return [weak = weak_from_this(), step = std::move(step)]() mutable {
            if (const auto self = weak.lock()) self->post_step(std::move(step));
        };
    }

    boost::beast::flat_buffer& received() { return received_; }
    const boost::beast::flat_buffer& received() const { return received_; }
    bool input_ended() const { return input_ended_; }
    void send(std::string_view bytes) { output_ += bytes; }
    // A body that other answers may hold too: queued by reference, not copied per connection, unless it is no larger
    // than shared_copy_limit. A larger one must have been held with hold_shared.
    void send_shared(const std::shared_ptr<const std::string>& bytes);
    // Shared bodies up to this size are copied into the output.
    static constexpr std::size_t shared_copy_limit = 4 * 1024;
    // The newest output, for answers written in place; never part of a write in progress.
    std::string& output() { return output_; }
    // The date header's text for an answer made now.
    std::string_view http_date() { return date_.now(); }
    bool output_full() const;
    bool output_idle() const { return output_.empty() && queued_.empty() && !writing_; }

    void expire_after(Clock::duration duration) { deadline_.expire_after(duration); }
    void expire_at(Clock::time_point at) { deadline_.expire_at(at); }
    // After on_deadline, when the connection goes on: the deadline is watched again.
    void keep_watching();
    const Limits& limits() const { return services_.limits; }
    const ConnectionServices& services() const { return services_; }
    ControlApi& api() const { return services_.api; }
    BlockingWork& blocking_work() const { return services_.blocking_work; }
    MemoryBudget& body_budget() const { return services_.body_budget; }
    AnswerMemory& answer_memory() const { return services_.answer_memory; }
    // Whether an answer carrying the shared `body` may be queued now: a small body is copied and needs nothing; a
    // large one must be held in the answer memory, and otherwise the connection is resumed with `step` once some
    // is released. send_shared then takes the hold over.
    template <class Step>
    bool hold_shared(const std::shared_ptr<const std::string>& body, Step step) {
        return body->size() <= shared_copy_limit ||
               answer_memory().hold_or_wait(body, resumer(std::move(step)), weak_from_this());
    }
    // What the connection holds of the body budget, for the gate's choice when the budget is spent; called as body
    // bytes arrive, which is its progress.
    void note_body_held(std::size_t bytes);
    // While the service works on an answer, the client is not late.
    void suspend_deadline() { deadline_.suspend(); }

    // Sends what is queued, then ends the connection by a lingering close; nothing more is read for the protocol.
    void finish();
    // Drops the connection now.
    void close();
    bool closing() const { return phase_ != Phase::open; }

    // Gives the socket and the bytes received so far to another protocol; this transport then ends quietly.
    std::unique_ptr<StreamSocket> hand_over(boost::beast::flat_buffer& received);

    // Moves the socket on after the protocol changed something outside a completion (at its start).
    void pump();

private:
    enum class Phase { open, finishing, lingering, closed };

    void begin();
    void read_some();
    void on_read(const boost::system::error_code& error, std::size_t size) override;
    // Output that waits for the socket, in order, ahead of `output_`: bytes of the connection's own, or a shared
    // body. A piece keeps its place in memory while a write of it is in progress.
    struct OutputPiece {
        std::string own;
        std::shared_ptr<const std::string> shared;
        std::size_t sent = 0;
        std::string_view unsent() const { return std::string_view(shared ? *shared : own).substr(sent); }
    };

    void write_out();
    void queue_output();
    std::size_t gather_queued();
    void consume_queued(std::size_t bytes);
    void on_written(const boost::system::error_code& error, std::size_t size) override;
    // Publishes the phase, the idleness and the unsent bytes for the gate and the answer memory; arms the answer's
    // deadline while the client owes it progress.
    void note_phase();
    void note_progress(std::size_t bytes);
    std::size_t own_unsent() const { return output_.size() + queued_own_bytes_; }
    std::shared_ptr<ConnectionGate::Member> claim() override;
    void close_for_room(ConnectionGate::Ticks phase_since) override;
    void close_to_relieve() override;
    void begin_lingering();

    const ConnectionServices& services_;
    std::unique_ptr<StreamSocket> socket_;
    ConnectionDeadline deadline_;
    // A client that takes nothing of its answer for the stall timeout is closed, whatever the protocol's deadline.
    ConnectionDeadline answer_deadline_;
    bool watching_answer_ = false;
    std::int64_t last_phase_since_ = 0;
    boost::beast::flat_buffer received_;
    std::string output_;
    HttpDateText date_;
    std::deque<OutputPiece> queued_;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_own_bytes_ = 0;
    std::size_t reported_own_bytes_ = 0;  // to the answer memory
    std::vector<boost::asio::const_buffer> gathered_;
    std::string spare_output_;  // the storage of a sent piece, kept for the next output
    Phase phase_ = Phase::open;
    bool reading_ = false;
    bool writing_ = false;
    bool input_ended_ = false;
    bool in_pump_ = false;
    bool counted_ = true;
    std::size_t lingered_bytes_ = 0;
};

}  // namespace quorvan
