// HTTP/1.x connections: one request after another (pipelined requests are answered in order), the switch to
// HTTP/2 when the connection opens with its preface, and the framing rules of a request body.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/api/request_handling.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/http1_request_parser.hpp"
#include "hub/http/http1_response.hpp"
#include "hub/http/http_date.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/reply.hpp"
#include "hub/http/request_head.hpp"
#include "hub/http/transport.hpp"

namespace quorvan {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Preface { undecided, http2, http1 };

Preface detect_preface(std::string_view received) {
    const std::size_t compared = std::min(received.size(), http2_preface.size());
    if (received.substr(0, compared) != http2_preface.substr(0, compared)) return Preface::http1;
    return compared == http2_preface.size() ? Preface::http2 : Preface::undecided;
}

class Http1Connection final : public Transport {
public:
    Http1Connection(std::unique_ptr<StreamSocket> socket, const ConnectionServices& services)
        : Transport(std::move(socket), {}, services) {}

private:
    enum class State {
        detecting_protocol,      // the first bytes may still be the HTTP/2 preface
        reading_head,            // between requests, or within a request head
        reading_body,            // a body: collected for the start route, else discarded
        awaiting_body_memory,    // the start body waits for the shared body budget
        awaiting_answer_memory,  // a log answer waits for room among the unsent answers
        working,                 // the answer is being made off the HTTP threads
        closing,                 // answered; the connection ends
    };

    void on_start() override {}

    bool wants_input() const override {
        // While its answer is made, the connection still reads, so that it sees its client leave; what the client
        // sends meanwhile waits unparsed, up to one request head.
        if (state_ == State::working) return received().size() < limits().max_request_head_bytes;
        return (state_ == State::detecting_protocol || state_ == State::reading_head ||
                state_ == State::reading_body) &&
               !output_full();
    }

    bool between_requests() const override {
        return answered_any_ && state_ == State::reading_head && !head_started_ && received().size() == 0;
    }

    bool reads_body() const override { return state_ == State::reading_body; }

    void on_deadline() override {
        const auto now = DeadlineClock::now();
        if (state_ != State::awaiting_body_memory || now >= body_due_) return close();
        // Still waiting for the budget, and still registered for it: only its relief is asked again.
        keep_watching();
        body_budget().relieve();
        expire_at(std::min(now + limits().slow_grace, body_due_));
    }

    std::size_t body_read_room() const override {
        if (!collects_start_body_) return SIZE_MAX;
        const std::size_t filled = start_body_.size() + received().size();
        // Once the whole body is held, what is left to read is its framing and the next request.
        if (body_memory_.bytes() == body_memory_wanted_) return SIZE_MAX;
        return body_memory_.bytes() > filled ? body_memory_.bytes() - filled : 0;
    }

    bool awaits_service() const override {
        return state_ == State::working || state_ == State::awaiting_body_memory ||
               state_ == State::awaiting_answer_memory;
    }

    void on_closed() override {
        if (work_) work_->withdraw();
    }

    void on_received() override {
        // A client that ends its side while its answer is made has left, for work that says so (a start); other
        // work is carried out and answered, and the connection ends after that answer.
        if (state_ == State::working) {
            if (input_ended() && work_ends_with_input_) close();
            return;
        }
        if (state_ == State::detecting_protocol && !detect_protocol()) return;
        // A request head is due within its time from its first byte; a body must keep moving, and end in time.
        if (state_ == State::reading_head && !head_started_ && received().size() != 0) {
            head_started_ = true;
            expire_after(limits().request_head_timeout);
        } else if (state_ == State::reading_body) {
            keep_body_moving();
        }
        process();
    }

    void on_sent() override {
        // A client that reads its answers is not idle.
        if (state_ == State::reading_head && !head_started_) expire_after(limits().idle_timeout);
        process();
    }

    // Returns whether the connection stays HTTP/1 and is ready to be parsed.
    bool detect_protocol() {
        const auto bytes = received().data();
        switch (detect_preface({static_cast<const char*>(bytes.data()), bytes.size()})) {
            case Preface::undecided:
                if (input_ended()) finish();
                return false;
            case Preface::http2: {
                boost::beast::flat_buffer preface_and_more;
                std::unique_ptr<StreamSocket> socket = hand_over(preface_and_more);
                serve_http2_connection(std::move(socket), std::move(preface_and_more), services());
                return false;
            }
            case Preface::http1: state_ = State::reading_head; return true;
        }
        return false;
    }

    // The body's deadline: the next piece within the stall timeout, the whole body within its own.
    void keep_body_moving() {
        const auto now = DeadlineClock::now();
        expire_at(std::min(now + limits().stall_timeout, body_due_));
        if (body_memory_.bytes() != 0) note_body_held(body_memory_.bytes());
    }

    // Charges the body budget for what the parser may append now and room for the next read (the bytes received
    // and one more, up to the body's length), so that a body holds about what it was sent, never what its head
    // announced. Returns false when the budget is spent: the connection then waits for it, not reading.
    bool cover_body_memory() {
        const std::size_t needed = std::min(body_memory_wanted_, start_body_.size() + received().size() + 1);
        const std::size_t held = body_memory_.bytes();
        if (needed <= held) return true;
        // In growing steps: a large body takes the budget's lock a few times, a trickle holds a kilobyte.
        constexpr std::size_t first_step = 1024;
        const std::size_t step = std::min(body_memory_wanted_, std::max({needed, 2 * held, first_step}));
        const auto resume = [this] {
            if (state_ != State::awaiting_body_memory) return;
            state_ = State::reading_body;
            keep_body_moving();
            process();
        };
        if (!body_budget().take_or_wait(step - held, resumer(resume), weak_from_this())) {
            state_ = State::awaiting_body_memory;
            // The client is not late while the service cannot take its body, but the body keeps its whole time;
            // and the budget's relief is asked again after the grace, when a holder that makes no progress may give
            // way (one that waits for the budget makes none, and does not even see its client leave).
            expire_at(std::min(DeadlineClock::now() + limits().slow_grace, body_due_));
            return false;
        }
        body_memory_.add(body_budget(), step - held);
        start_body_.reserve(step);
        note_body_held(body_memory_.bytes());
        return true;
    }

    // Parses and answers what was received, in order, while answers fit the unsent-output bound.
    void process() {
        while (!closing() && !output_full() && (state_ == State::reading_head || state_ == State::reading_body) &&
               received().size() != 0 && received().size() != stalled_size_) {
            if (state_ == State::reading_body && collects_start_body_ && !cover_body_memory()) break;
            if (!parser_ && state_ == State::reading_head && !skipped_empty_line_) {
                if (skip_empty_line() == EmptyLine::incomplete) break;
                continue;
            }
            if (!parser_) parser_.emplace(head_, limits());
            if (parser_->at_chunk_start()) {
                const auto bytes = received().data();
                if (auto failure = chunk_start_failure({static_cast<const char*>(bytes.data()), bytes.size()},
                                                       parser_->after_chunk_data(), limits())) {
                    on_unreadable_body(std::move(*failure));
                    break;
                }
            }
            error_code error;
            const std::size_t used = parser_->put(received().data(), error);
            received().consume(used);
            if (error == http::error::need_more) {
                // The parser must not be given the same bytes again (it asserts that more came): it waits for more.
                stalled_size_ = received().size();
                break;
            }
            stalled_size_ = 0;
            if (error) {
                on_parse_error(error);
                break;
            }
            if (state_ == State::reading_head && parser_->is_header_done()) on_head();
            if (state_ == State::reading_body && parser_->is_done()) on_body_done();
        }
        // Room for the next piece of a body, before it is read.
        if (state_ == State::reading_body && collects_start_body_ && !closing()) cover_body_memory();
        // The client sent all it will: once what it sent is answered, the connection ends. A body it cut short is
        // answered as unreadable first.
        if (input_ended() && !closing() && !output_full()) {
            if (state_ == State::reading_body)
                on_unreadable_body("the client ended the connection before the end of the body");
            else if (state_ == State::reading_head)
                finish();
        }
    }

    enum class EmptyLine { skipped, none, incomplete };
    // Some clients end a body with an extra CRLF (it is not part of the body); one empty line where a request line
    // is due is ignored, as HTTP asks.
    EmptyLine skip_empty_line() {
        skipped_empty_line_ = true;
        stalled_size_ = 0;
        const auto bytes = received().data();
        const std::string_view pending(static_cast<const char*>(bytes.data()), bytes.size());
        if (pending.front() == '\n') {
            received().consume(1);
            return EmptyLine::skipped;
        }
        if (pending.front() != '\r') return EmptyLine::none;
        if (pending.size() < 2) {
            skipped_empty_line_ = false;
            stalled_size_ = pending.size();
            return EmptyLine::incomplete;
        }
        if (pending[1] != '\n') return EmptyLine::none;
        received().consume(2);
        return EmptyLine::skipped;
    }

    void on_head() {
        // Which host the request is for must be known, once: HTTP/1.0 clients may leave it out.
        if (head_.host_field_count() > 1 || (head_.host_field_count() == 0 && parser_->version() >= 11))
            return refuse(400);
        if (parser_->has_repeated_chunked_coding()) return refuse(400);
        if (parser_->has_unframed_transfer_coding()) return refuse(501);
        if (parser_->has_conflicting_framing()) return refuse(400);
        HeadDecision decision = api().answer_request_head(head_);
        const bool body_pending = !parser_->is_done();
        body_due_ = DeadlineClock::now() + limits().request_body_timeout;
        if (!decision.reads_start_body()) {
            if (!body_pending) return deliver(std::move(*decision.answer), !parser_->keep_alive());
            // The client waits for a go-ahead that no route here gives; answer now and end the connection rather
            // than guess whether the body will still come.
            if (head_.expects_continue()) return deliver(std::move(*decision.answer), true);
            // A busy service does not spend reading a start body it refused: the answer goes now, and the body is
            // drained by the closing connection, which may be closed outright to make room.
            if (decision.answer->ready() && is_busy_reply(*decision.answer->reply))
                return deliver(std::move(*decision.answer), true);
            // The body is read to its end and dropped, then the request is answered.
            discarded_answer_.emplace(std::move(*decision.answer));
            state_ = State::reading_body;
            keep_body_moving();
            return;
        }
        const boost::optional<std::uint64_t> length = parser_->content_length();
        if (length && *length > limits().max_request_body_bytes)
            return finish_request(
                api().answer_unreadable_start_body(head_, body_limit_description(limits().max_request_body_bytes)),
                true);
        state_ = State::reading_body;
        start_body_.clear();
        parser_->collect_body_into(start_body_);
        if (!body_pending) return;
        collects_start_body_ = true;
        // A chunked body's length is unknown until its end, so it may need the whole limit.
        body_memory_wanted_ = length ? static_cast<std::size_t>(*length) : limits().max_request_body_bytes;
        keep_body_moving();
        if (head_.expects_continue()) send("HTTP/1.1 100 Continue\r\n\r\n");
    }

    void on_body_done() {
        const bool close_after = !parser_->keep_alive();
        if (discarded_answer_) {
            Answer answer = std::move(*discarded_answer_);
            discarded_answer_.reset();
            return deliver(std::move(answer), close_after);
        }
        Answer answer = api().answer_start_body(head_, start_body_);
        release_start_body();
        deliver(std::move(answer), close_after);
    }

    void on_parse_error(const error_code& error) {
        if (state_ == State::reading_head) return refuse(error == http::error::header_limit ? 431 : 400);
        if (error != http::error::body_limit) return on_unreadable_body(error.message());
        // A body longer than the limit is well framed: a route that reads none still answers, and the connection
        // ends after the answer since the rest of the body is not read.
        if (discarded_answer_) {
            Answer answer = std::move(*discarded_answer_);
            discarded_answer_.reset();
            return deliver(std::move(answer), true);
        }
        finish_request(
            api().answer_unreadable_start_body(head_, body_limit_description(limits().max_request_body_bytes)), true);
    }

    // A body whose framing is broken, or that ended early: the request cannot be known whole, so its route does
    // not run (the start route says why), and the connection, which has lost its framing, ends.
    void on_unreadable_body(std::string cause) {
        if (discarded_answer_) return refuse(400);
        finish_request(api().answer_unreadable_start_body(head_, std::move(cause)), true);
    }

    void deliver(Answer answer, bool close_after) {
        if (answer.ready()) {
            // A log body not yet held by another answer waits for room among the unsent answers; the connection
            // reads nothing meanwhile. The body is dropped while it waits (each waiting client would hold a version
            // of the log), and the head is decided again once memory is released.
            const std::shared_ptr<const std::string>& shared = answer.reply->shared_body();
            if (shared && head_.method() != "HEAD" && !hold_shared(shared, [this, close_after] {
                    if (state_ != State::awaiting_answer_memory) return;
                    HeadDecision decided_again = api().answer_request_head(head_);
                    deliver(std::move(*decided_again.answer), close_after);
                    process();
                })) {
                state_ = State::awaiting_answer_memory;
                suspend_deadline();
                return;
            }
            return finish_request(std::move(*answer.reply), close_after);
        }
        // Pipelined behind work carried out after the client ended its side: such a client has left this work.
        if (answer.withdrawn_at_end_of_input && input_ended()) {
            state_ = State::closing;
            return finish();
        }
        state_ = State::working;
        suspend_deadline();
        work_ = answer.ticket;
        work_ends_with_input_ = answer.withdrawn_at_end_of_input;
        blocking_work().run(std::move(answer), [self = shared_from_this(), this, close_after](Reply reply) {
            post_step([this, reply = std::move(reply), close_after]() mutable {
                work_.reset();
                finish_request(std::move(reply), close_after);
                process();
            });
        });
    }

    void finish_request(Reply reply, bool close_after) {
        ConnectionHeader connection = ConnectionHeader::none;
        if (close_after)
            connection = ConnectionHeader::close;
        else if (parser_ && parser_->version() == 10)
            connection = ConnectionHeader::keep_alive;
        append_response_head(output(), reply, reply.body().size(), connection, http_date());
        // A response to HEAD states the body's length but carries no body.
        if (head_.method() != "HEAD") {
            if (reply.shared_body())
                send_shared(reply.shared_body());
            else
                send(reply.body());
        }
        end_request(close_after);
    }

    // A request that cannot be read as HTTP: answered without a body, and the connection ends.
    void refuse(unsigned status) {
        append_response_head(output(), Reply::fixed(status, {}, ReplyContentType::none), 0, ConnectionHeader::close,
                             http_date());
        end_request(true);
    }

    void end_request(bool close_after) {
        answered_any_ = true;
        parser_.reset();
        stalled_size_ = 0;
        skipped_empty_line_ = false;
        discarded_answer_.reset();
        collects_start_body_ = false;
        release_start_body();
        if (close_after) {
            state_ = State::closing;
            return finish();
        }
        state_ = State::reading_head;
        head_started_ = received().size() != 0;
        expire_after(head_started_ ? limits().request_head_timeout : limits().idle_timeout);
    }

    void release_start_body() {
        body_memory_.release();
        note_body_held(0);
        clear_start_body(start_body_);
    }

    State state_ = State::detecting_protocol;
    bool head_started_ = false;
    bool answered_any_ = false;
    // How many unparsed bytes the parser last found too few; 0 when it is not waiting for more.
    std::size_t stalled_size_ = 0;
    bool skipped_empty_line_ = false;  // the one empty line allowed before this request line was looked for
    RequestHead head_;
    std::optional<RequestParser> parser_;
    std::optional<Answer> discarded_answer_;
    std::shared_ptr<WorkTicket> work_;   // the work of the request being answered, while it is made
    bool work_ends_with_input_ = false;  // that work is withdrawn once the client ends its side
    std::string start_body_;
    std::size_t body_memory_wanted_ = 0;  // at most: the body's length, or the limit for a chunked body
    bool collects_start_body_ = false;    // a start body is being collected into start_body_
    DeadlineClock::time_point body_due_{};
    BudgetShare body_memory_;
};

}  // namespace

void serve_connection(std::unique_ptr<StreamSocket> socket, const ConnectionServices& services) {
    std::make_shared<Http1Connection>(std::move(socket), services)->start();
}

}  // namespace quorvan
