// HTTP/2 connections with prior knowledge, through nghttp2. Frames are produced only as the socket takes them,
// a bounded number of answers are made at a time, and request bodies are admitted against the connection's
// and the service's body budgets through flow control.

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/api/request_handling.hpp"
#include "hub/fatal_error.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/http2_session.hpp"
#include "hub/http/http_date.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/reply.hpp"
#include "hub/http/request_head.hpp"
#include "hub/http/transport.hpp"

namespace quorvan {

namespace {

using tcp = boost::asio::ip::tcp;
using Stream = Http2Stream;

// Received body bytes not yet given back to the client's flow-control windows.
struct OwedWindow {
    std::int32_t stream_id;
    // Compared with the stream's current serial before the bytes are charged, because the Stream
    // object may have been recycled for another request since they arrived.
    std::uint64_t serial;
    std::size_t size;
};

class Http2Connection final : public Transport {
public:
    Http2Connection(std::unique_ptr<StreamSocket> socket, boost::beast::flat_buffer received,
                    const ConnectionServices& services)
        : Transport(std::move(socket), std::move(received), services) {
        if (nghttp2_session_server_new3(&session_, callbacks(), this, http2_session_options(limits()).get(),
                                        memory_.allocator()) != 0)
            fatal_error("fatal error: cannot create an HTTP/2 session");
    }

    ~Http2Connection() override {
        nghttp2_session_del(session_);
        // Streams still open when the connection ends are not closed through the callback.
        streams_.for_each([this](Stream& stream) {
            release_body(stream);
            release_answer_memory(stream);
        });
    }

private:
    // One callback table, built on first use and kept for the life of the process, serves all
    // connections. nghttp2 copies it into each session, and the user data alone tells connections
    // apart.
    static const nghttp2_session_callbacks* callbacks() {
        static nghttp2_session_callbacks* const instance = [] {
            nghttp2_session_callbacks* made = nullptr;
            if (nghttp2_session_callbacks_new(&made) != 0) fatal_error("fatal error: out of memory");
            nghttp2_session_callbacks_set_on_begin_headers_callback(made, &Http2Connection::on_begin_headers);
            nghttp2_session_callbacks_set_on_header_callback(made, &Http2Connection::on_header);
            nghttp2_session_callbacks_set_on_frame_recv_callback(made, &Http2Connection::on_frame_recv);
            nghttp2_session_callbacks_set_on_stream_close_callback(made, &Http2Connection::on_stream_close);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &Http2Connection::on_data_chunk_recv);
            return made;
        }();
        return instance;
    }

    static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

    // Null once the stream has closed, or when on_begin_headers refused it and attached nothing.
    // Code that kept an id across steps must also compare serials.
    Stream* stream_of(std::int32_t stream_id) const {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
    }

    // --- Transport ---

    void on_start() override {
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, enforced_stream_limit(limits())},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits().max_request_head_bytes)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        connection_due_ = DeadlineClock::now() + limits().request_head_timeout;
        arm_deadline();
        on_received();
    }

    // Reading goes on while answers wait unsent: what a client can make the session queue meanwhile (PING and
    // SETTINGS acknowledgements, stream resets) is bounded by nghttp2's flood limits, which then end the
    // connection, and bodies by flow control. It pauses while a log answer waits for the answer memory.
    bool wants_input() const override { return !awaiting_answer_memory_ && nghttp2_session_want_read(session_) != 0; }

    bool awaits_service() const override { return working_ != 0 || waiting_for_budget_ || awaiting_answer_memory_; }

    // Answered streams whose responses are not sent whole: the client's windows pace them.
    bool owes_answer() const override { return answers_in_flight_ > working_; }

    // The connection's deadline, or the earliest of its bodies' (each must keep moving and end in time).
    void arm_deadline() {
        DeadlineClock::time_point due = connection_due_;
        if (bodies_arriving_ != 0)
            streams_.for_each([&due](const Stream& stream) {
                if (stream.stage == Stream::Stage::body) due = std::min({due, stream.body_due, stream.body_piece_due});
            });
        expire_at(due);
    }

    // Until its first answer a connection has the head's time from its start; then it may idle between requests.
    // While work runs for it, the client is not late.
    void note_activity() {
        if (goaway_submitted_) return;
        if (working_ != 0)
            connection_due_ = DeadlineClock::time_point::max();
        else if (answered_any_ || connection_due_ == DeadlineClock::time_point::max())
            connection_due_ = DeadlineClock::now() + limits().idle_timeout;
        else
            return;
        arm_deadline();
    }

    // A body that stalls or takes too long resets its stream; the connection goes on unless its own time is up.
    // When it is, the client is told with GOAWAY (NO_ERROR, the last stream processed) before the lingering close,
    // so that it knows the end was the server's and which requests it may send again on a new connection.
    void on_deadline() override {
        const auto now = DeadlineClock::now();
        // Lingering, or the GOAWAY was not taken in its time: nothing more is owed to the client.
        if (closing() || goaway_submitted_) return close();
        if (connection_due_ <= now) {
            goaway_submitted_ = true;
            if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) return close();
            connection_due_ = now + limits().stall_timeout;
            keep_watching();
            arm_deadline();
            produce();
            return pump();
        }
        streams_.for_each([this, now](Stream& stream) {
            if (stream.stage != Stream::Stage::body || (stream.body_due > now && stream.body_piece_due > now)) return;
            end_body(stream);
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
        });
        keep_watching();
        arm_deadline();
        produce();
        pump();
    }

    // The stream's body no longer arrives: it is discarded from here on.
    void end_body(Stream& stream) {
        if (stream.stage != Stream::Stage::body) return;
        --bodies_arriving_;
        stream.stage = Stream::Stage::waiting;
        release_body(stream);
    }

    void on_received() override {
        const auto bytes = received().data();
        const ssize_t used =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        received().consume(received().size());
        if (used < 0) return close();
        if (over_limit_) {
            // An oversized request head ends the whole connection, as it does on HTTP/1.
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
            over_limit_ = false;
        }
        note_activity();
        settle_owed_windows();
        admit_waiting();
        produce();
    }

    void on_sent() override {
        note_activity();
        admit_waiting();
        produce();
    }

    // Frames what nghttp2 has to send while the unsent output stays within its bound.
    void produce() {
        // The inner loop drains nghttp2; the outer one goes round again if that made room for
        // waiting requests. With a limit of one answer in flight and three short requests waiting,
        // the first is answered and framed, its stream closes and frees the place, and the next
        // pass admits the second.
        for (;;) {
            while (!output_full()) {
                const std::uint8_t* data = nullptr;
                const ssize_t size = nghttp2_session_mem_send(session_, &data);
                if (size < 0) return close();
                if (size == 0) break;
                // Kept as an offset, not a pointer, because appending can move the output buffer.
                const std::size_t start = output().size();
                send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)});
                // The first bytes nghttp2 yields are the SETTINGS frame from on_start. It is
                // altered in the output, since nghttp2's own buffer is read-only to callers.
                if (!advertised_settings_) {
                    advertise_stream_limit({output().data() + start, static_cast<std::size_t>(size)}, limits());
                    advertised_settings_ = true;
                }
            }
            // Sending closed streams: requests that waited for room are answered in the same pass.
            const std::size_t before = answers_in_flight_;
            if (waiting_.empty() || output_full() || answers_in_flight_ >= limits().max_http2_answers_in_flight) break;
            admit_waiting();
            // Nothing was admitted, for instance because the waiting streams had been reset, so
            // another pass would have no new frames.
            if (answers_in_flight_ == before) break;
        }
        // The session has ended once it neither reads nor writes, as after a GOAWAY has gone out.
        // Running work still has an answer to deliver, so finishing waits for it and for the
        // unsent output, even when the client has stopped sending.
        const bool ended = nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
        if ((ended || input_ended()) && working_ == 0 && output_idle()) finish();
    }

    // --- nghttp2 callbacks ---

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        // Trailers are HEADERS frames too, but of another category; only a frame that opens a
        // request gets a Stream.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Http2Connection& connection = self(user_data);
        if (connection.streams_.open() >= connection.limits().max_concurrent_http2_streams) {
            // Over the advertised limit: this stream is refused, the others go on.
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            // With no Stream attached, the null checks in the other callbacks skip whatever else
            // arrives for this id.
            return 0;
        }
        Stream* stream = connection.streams_.acquire();
        stream->id = frame->hd.stream_id;
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
        return 0;
    }

    // Each field is charged for its name, its value and a fixed overhead before it is stored. If
    // the overhead were 32, ":method" with "GET" would cost 7 + 3 + 32 = 42 bytes.
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                         void* user_data) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        // Trailers arrive when the stage is past head, so they are dropped here and not counted.
        if (stream == nullptr || stream->stage != Stream::Stage::head) return 0;
        stream->head_size += name_size + value_size + header_field_overhead;
        const Limits& limits = self(user_data).limits();
        if (stream->head_size > limits.max_request_head_bytes ||
            stream->head.field_count() == limits.max_request_header_fields) {
            self(user_data).over_limit_ = true;
            // This result makes nghttp2 reset just this stream and carry on with the input;
            // over_limit_ is what lets on_received end the connection afterwards.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::string_view field_name = as_view(name, name_size);
        const std::string_view field_value = as_view(value, value_size);
        // Of the remaining names only ":scheme" is dropped; ":authority" is stored like an
        // ordinary field.
        if (field_name == ":method")
            stream->head.set_method(field_value);
        else if (field_name == ":path")
            stream->head.set_target(field_value);
        else if (field_name != ":scheme")
            stream->head.add_field(field_name, field_value);
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (stream == nullptr) return 0;
        const bool ends_request = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        Http2Connection& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && stream->stage == Stream::Stage::head) {
            // Decided once, as the head ends: a start refused as busy stays refused, even if the queue drains
            // before its answer is made. Any other route answers on the head; a body that follows is discarded.
            stream->decision = connection.api().answer_request_head(stream->head);
            if (!stream->decision.reads_start_body() || ends_request) {
                if (!connection.hold_answer_memory(*stream)) return 0;
                return connection.await_answer(*stream);
            }
            stream->stage = Stream::Stage::body;
            ++connection.bodies_arriving_;
            const auto now = DeadlineClock::now();
            stream->body_due = now + connection.limits().request_body_timeout;
            stream->body_piece_due = now + connection.limits().stall_timeout;
            connection.arm_deadline();
            return 0;
        }
        if (ends_request && stream->stage == Stream::Stage::body) {
            --connection.bodies_arriving_;
            connection.await_answer(*stream);
            connection.arm_deadline();
        }
        return 0;
    }

    // A log answer's body, held from its decision until its stream ends. When the answer memory is spent the stream
    // is refused (the client may send it again) and the connection reads nothing until memory is released.
    bool hold_answer_memory(Stream& stream) {
        if (!stream.decision.answer || !stream.decision.answer->ready()) return true;
        const std::shared_ptr<const std::string>& shared = stream.decision.answer->reply->shared_body();
        if (!shared || stream.head.method() == "HEAD") return true;
        if (hold_shared(shared, [this] { awaiting_answer_memory_ = false; })) {
            // A small body is copied into the frames and was never held.
            stream.holds_answer_memory = shared->size() > shared_copy_limit;
            return true;
        }
        awaiting_answer_memory_ = true;
        stream.decision.answer.reset();
        stream.stage = Stream::Stage::answered;
        ++answers_in_flight_;  // given back as the reset stream closes
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
        return false;
    }

    void release_answer_memory(Stream& stream) {
        if (!stream.holds_answer_memory) return;
        stream.holds_answer_memory = false;
        const Reply* reply = stream.reply                                              ? &*stream.reply
                             : stream.decision.answer && stream.decision.answer->reply ? &*stream.decision.answer->reply
                                                                                       : nullptr;
        if (reply != nullptr && reply->shared_body()) answer_memory().release(reply->shared_body());
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t size, void* user_data) {
        self(user_data).take_data(stream_id, data, size);
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
        if (stream != nullptr) self(user_data).release_stream(stream);
        return 0;
    }

    // --- Request bodies ---

    void take_data(std::int32_t stream_id, const std::uint8_t* data, std::size_t size) {
        Stream* stream = stream_of(stream_id);
        if (stream == nullptr) {
            nghttp2_session_consume_connection(session_, size);
            return;
        }
        stream->body_bytes += size;
        if (stream->stage == Stream::Stage::body) {
            stream->body_piece_due = DeadlineClock::now() + limits().stall_timeout;
            arm_deadline();
        }
        const bool collecting = stream->stage == Stream::Stage::body && !stream->body_failure;
        if (stream->body_bytes > limits().max_request_body_bytes) {
            nghttp2_session_consume(session_, stream_id, size);
            if (collecting) {
                stream->body_failure.emplace(api().answer_unreadable_start_body(
                    stream->head, body_limit_description(limits().max_request_body_bytes)));
                end_body(*stream);
                await_answer(*stream);
            } else if (stream->stage == Stream::Stage::answered) {
                // The client was answered: it may stop sending.
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
            }
            return;
        }
        if (!collecting) {
            nghttp2_session_consume(session_, stream_id, size);
            return;
        }
        stream->start_body.append(reinterpret_cast<const char*>(data), size);
        owed_.push_back({stream_id, stream->serial, size});
        settle_owed_windows();
    }

    // Reopens the client's windows for body bytes that the connection's share and the service's budget admit; the
    // rest stays owed, and the client cannot send more than its windows, until bodies are released.
    void settle_owed_windows() {
        while (!owed_.empty()) {
            const OwedWindow owed = owed_.front();
            Stream* stream = stream_of(owed.stream_id);
            const bool alive =
                stream != nullptr && stream->serial == owed.serial && stream->stage == Stream::Stage::body;
            if (alive) {
                if (body_held_ + owed.size > limits().max_http2_body_bytes_per_connection) return;
                if (!waiting_for_budget_) {
                    const bool taken = body_budget().take_or_wait(owed.size, resumer([this] {
                                                                      waiting_for_budget_ = false;
                                                                      settle_owed_windows();
                                                                      produce();
                                                                  }),
                                                                  weak_from_this());
                    if (!taken) {
                        waiting_for_budget_ = true;
                        return;
                    }
                } else {
                    return;
                }
                stream->budget_taken += owed.size;
                body_held_ += owed.size;
                note_body_held(body_held_);
            }
            nghttp2_session_consume(session_, owed.stream_id, owed.size);
            owed_.pop_front();
        }
    }

    void release_body(Stream& stream) {
        if (stream.budget_taken != 0) {
            body_held_ -= stream.budget_taken;
            note_body_held(body_held_);
            body_budget().give_back(std::exchange(stream.budget_taken, 0));
        }
        clear_start_body(stream.start_body);
    }

    // --- Answers ---

    // The request is complete (or its body failed): its route runs once fewer answers are in flight.
    int await_answer(Stream& stream) {
        stream.stage = Stream::Stage::waiting;
        // Queued by id and serial instead of by pointer, since the stream may be reset and
        // recycled before its turn.
        waiting_.push_back({stream.id, stream.serial});
        return 0;
    }

    void admit_waiting() {
        while (!waiting_.empty() && answers_in_flight_ < limits().max_http2_answers_in_flight) {
            const auto [stream_id, serial] = waiting_.front();
            waiting_.pop_front();
            Stream* stream = stream_of(stream_id);
            // A stream reset meanwhile gets no answer, and its route does no work.
            if (stream == nullptr || stream->serial != serial || stream->stage != Stream::Stage::waiting) continue;
            // The place taken here is given up in release_stream when an answered stream closes,
            // or in the completion step of answer if the stream was reset while its work ran.
            ++answers_in_flight_;
            answer(stream_id, *stream);
        }
    }

    void answer(std::int32_t stream_id, Stream& stream) {
        Answer made = Answer::now(Reply::fixed(500, {}));
        if (stream.body_failure) {
            made = Answer::now(std::move(*stream.body_failure));
        } else if (stream.decision.reads_start_body()) {
            made = api().answer_start_body(stream.head, stream.start_body);
            release_body(stream);
        } else {
            made = std::move(*stream.decision.answer);
            stream.decision.answer.reset();
        }
        if (made.ready()) return respond(stream_id, stream, std::move(*made.reply));
        stream.stage = Stream::Stage::working;
        stream.work = made.ticket;
        if (working_++ == 0) note_activity();
        blocking_work().run(std::move(made),
                           [self = shared_from_this(), this, stream_id, serial = stream.serial](Reply reply) {
                               post_step([this, stream_id, serial, reply = std::move(reply)]() mutable {
                                   if (--working_ == 0) note_activity();
                                   Stream* current = stream_of(stream_id);
                                   if (current != nullptr && current->serial == serial) {
                                       current->work.reset();
                                       respond(stream_id, *current, std::move(reply));
                                   } else {
                                       // The stream was reset while its work ran: it held its place until now.
                                       --answers_in_flight_;
                                   }
                                   admit_waiting();
                                   produce();
                               });
                           });
    }

    void respond(std::int32_t stream_id, Stream& stream, Reply reply_to_send) {
        stream.stage = Stream::Stage::answered;
        stream.reply.emplace(std::move(reply_to_send));
        const Reply& reply = *stream.reply;
        Http2ResponseHeaders headers;
        const std::size_t count = response_headers(stream, reply, headers, http_date());

        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = &read_reply_body;
        // A response to HEAD states the body's length but carries no body.
        const bool without_body = reply.body().empty() || stream.head.method() == "HEAD";
        nghttp2_submit_response(session_, stream_id, headers.data(), count, without_body ? nullptr : &body);
        answered_any_ = true;
    }

    void release_stream(Stream* stream) {
        const Stream::Stage stage = stream->stage;
        if (stage == Stream::Stage::answered) --answers_in_flight_;
        if (stage == Stream::Stage::body) --bodies_arriving_;
        release_answer_memory(*stream);
        // Work still running for it is withdrawn; it keeps its place among the answers in flight until it ends,
        // so that resetting streams cannot start more work than answering them could.
        if (stage == Stream::Stage::working) stream->work->withdraw();
        stream->work.reset();
        release_body(*stream);
        streams_.recycle(stream);
    }

    // A connection that has answered nothing yet does not count as between requests, nor does one
    // with an open stream or frames still to write.
    bool between_requests() const override {
        return answered_any_ && working_ == 0 && streams_.open() == 0 && nghttp2_session_want_write(session_) == 0;
    }

    void on_closed() override {
        streams_.for_each([](Stream& stream) {
            if (stream.work) stream.work->withdraw();
        });
    }

    // Declared before the session, which it outlives.
    Http2SessionMemory memory_;
    nghttp2_session* session_ = nullptr;
    Http2StreamPool streams_;
    ReusedQueue<std::pair<std::int32_t, std::uint64_t>> waiting_;
    ReusedQueue<OwedWindow> owed_;
    std::size_t answers_in_flight_ = 0;
    std::size_t working_ = 0;
    std::size_t body_held_ = 0;
    std::size_t bodies_arriving_ = 0;  // streams in the body stage
    DeadlineClock::time_point connection_due_ = DeadlineClock::time_point::max();
    bool awaiting_answer_memory_ = false;
    bool waiting_for_budget_ = false;
    bool over_limit_ = false;
    bool answered_any_ = false;
    bool advertised_settings_ = false;
    bool goaway_submitted_ = false;  // the connection's time is up: only the GOAWAY and the lingering close remain
};

}  // namespace

void serve_http2_connection(std::unique_ptr<StreamSocket> socket, boost::beast::flat_buffer received,
                            const ConnectionServices& services) {
    std::make_shared<Http2Connection>(std::move(socket), std::move(received), services)->start();
}

}  // namespace quorvan
