/*
 * Serves one HTTP/2 connection by feeding socket bytes to an nghttp2 session and writing back what
 * that session produces. Callbacks collect each request in a pooled Stream and queue its reply,
 * while the socket is touched only outside them. Control runs in a loop: read, consume_received,
 * flush, then read again once no output is left. At most one asynchronous read or write is pending
 * at a time, and its handler holds a shared pointer that keeps the connection alive.
 */
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../os.hpp"
#include "connection_deadline.hpp"
#include "connections.hpp"
#include "control_endpoint.hpp"
#include "fatal_error.hpp"
#include "http_date.hpp"
#include "reply.hpp"
#include "request_handling.hpp"
#include "request_head.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::size_t read_size = 16 * 1024;
// A start body buffer larger than this is freed when its stream closes, so one big request does
// not hold memory for the rest of the connection.
constexpr std::size_t kept_body_capacity = 64 * 1024;
// How an HTTP/2 header list is sized: name and value plus 32 bytes of overhead per field.
constexpr std::size_t header_field_overhead = 32;

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The const_casts only satisfy the library's field types. Because the name is not copied, nghttp2
// does not lower its case either, so callers must pass it in lower case.
nghttp2_nv header(std::string_view name, std::string_view value) {
    // The texts outlive the frame: they are constants or live in the stream until it closes.
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// Holds a request and the texts of its reply. nghttp2 keeps raw pointers to this object and into
// its buffers, so it must stay at one address until the stream closes.
struct Stream {
    RequestHead head;
    std::size_t head_size = 0;
    std::optional<Reply> reply;
    bool reads_start_body = false;
    std::string start_body;
    std::size_t body_sent = 0;
    // Exactly three digits such as 200, with no terminator.
    std::array<char, 3> status;
    // Room for any 64-bit length, which takes at most 20 digits.
    std::array<char, 24> content_length;
    std::size_t content_length_size = 0;
    char date[29];
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, boost::beast::flat_buffer received)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()), received_(std::move(received)) {
        if (nghttp2_session_server_new(&session_, callbacks(), this) != 0)
            fatal_error("fatal error: cannot create an HTTP/2 session");
    }

    // Runs before the members are destroyed, so the streams the session points to still exist
    // while it is deleted.
    ~Http2Connection() { nghttp2_session_del(session_); }

    // Kept apart from the constructor because shared_from_this works only once a shared pointer
    // owns the object.
    void start() {
        error_code ignored;
        // Makes synchronous socket calls return at once instead of waiting for the peer, which
        // flush relies on to handle a partial write.
        socket_.non_blocking(true, ignored);
        // The header list size is only advice to the client, so on_header enforces the same limit
        // itself.
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HttpLimits::max_concurrent_http2_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(HttpLimits::max_request_head_bytes)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // Not extended until something has been answered, so a client that trickles bytes cannot
        // stretch this first period.
        deadline_.expire_after(HttpLimits::request_head_timeout);
        deadline_.watch(shared_from_this(), [this] { os::abort_socket(socket_.native_handle()); });
        consume_received();
    }

private:
    // One table, built on first use, serves all connections; the user_data pointer tells the
    // callbacks which connection they work for.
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

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        // Trailers also arrive as HEADERS but in another category; they must keep the Stream their
        // request already has.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* stream = self(user_data).acquire_stream();
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                         void* user_data) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (stream == nullptr) return 0;
        // For example, :method with GET adds 7 + 3 + 32 = 42 bytes.
        stream->head_size += name_size + value_size + header_field_overhead;
        if (stream->head_size > HttpLimits::max_request_head_bytes ||
            stream->head.field_count() == HttpLimits::max_request_header_fields) {
            // The error returned below resets just this stream. The flag lets consume_received end
            // the whole connection after nghttp2 has returned.
            self(user_data).over_limit_ = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::string_view field_name = as_view(name, name_size);
        const std::string_view field_value = as_view(value, value_size);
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
        // A reply may already be set while the client is still sending; skipping such streams
        // keeps a request from being answered twice.
        if (stream == nullptr || stream->reply) return 0;
        const bool ends_request = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        Http2Connection& connection = self(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            HeadDecision decision = answer_request_head(stream->head);
            // Any other route answers on the head; the request body, if one follows, is ignored.
            if (!decision.reads_start_body())
                return connection.respond(frame->hd.stream_id, *stream, std::move(*decision.reply));
            stream->reads_start_body = true;
        }
        // The end may come on the request's own HEADERS, which gives an empty body, on the last
        // DATA frame, or on trailers.
        if (ends_request && stream->reads_start_body)
            connection.respond(frame->hd.stream_id, *stream, answer_start_body(stream->head, stream->start_body));
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
        if (stream == nullptr || stream->reply || !stream->reads_start_body) return 0;
        // Checked before appending, so a body of exactly the limit still passes. Refusing sets the
        // reply, which makes the test above drop the chunks that follow.
        if (stream->start_body.size() + size > HttpLimits::max_start_body_bytes)
            return self(user_data).respond(stream_id, *stream,
                                           answer_unreadable_start_body(stream->head, start_body_limit_description()));
        stream->start_body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
        if (stream != nullptr) self(user_data).release_stream(stream);
        return 0;
    }

    // nghttp2 calls this for each DATA frame it builds, and body_sent remembers the position
    // between calls. With 16384 bytes asked for each time, a 40000-byte body leaves as 16384,
    // 16384 and 7232, the last marked as the end.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::string_view rest = stream.reply->body().substr(stream.body_sent);
        const std::size_t size = std::min(length, rest.size());
        rest.copy(reinterpret_cast<char*>(buffer), size);
        stream.body_sent += size;
        if (stream.body_sent == stream.reply->body().size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(size);
    }

    // Reuses closed streams first, so the pool grows only to the highest number open at once. The
    // unique_ptr keeps each address fixed when the vector reallocates.
    Stream* acquire_stream() {
        if (spare_streams_.empty()) {
            streams_.push_back(std::make_unique<Stream>());
            return streams_.back().get();
        }
        Stream* stream = spare_streams_.back();
        spare_streams_.pop_back();
        return stream;
    }

    // acquire_stream hands spares out as they are, so state that respond does not overwrite must
    // be reset here. A leftover reply would make the next request on this Stream look answered.
    void release_stream(Stream* stream) {
        stream->head.reset();
        stream->head_size = 0;
        stream->reply.reset();
        stream->body_sent = 0;
        stream->reads_start_body = false;
        if (stream->start_body.capacity() > kept_body_capacity) std::string().swap(stream->start_body);
        stream->start_body.clear();
        spare_streams_.push_back(stream);
    }

    // Only queues the response; the bytes leave in flush, after nghttp2 has processed the input.
    // The reply moves into the stream first because the header and body pointers refer to it.
    // Returns 0 so that callbacks can pass it on as success.
    int respond(std::int32_t stream_id, Stream& stream, Reply reply_to_send) {
        stream.reply.emplace(std::move(reply_to_send));
        const Reply& reply = *stream.reply;
        std::to_chars(stream.status.data(), stream.status.data() + stream.status.size(), reply.status());
        stream.content_length_size = static_cast<std::size_t>(
            std::to_chars(stream.content_length.data(), stream.content_length.data() + stream.content_length.size(),
                          reply.body().size())
                .ptr -
            stream.content_length.data());
        current_http_date().copy(stream.date, sizeof stream.date);

        std::array<nghttp2_nv, 4> headers;
        std::size_t count = 0;
        headers[count++] = header(":status", {stream.status.data(), stream.status.size()});
        if (reply.content_type() != ReplyContentType::none)
            headers[count++] = header("content-type", content_type_text(reply.content_type()));
        headers[count++] = header("content-length", {stream.content_length.data(), stream.content_length_size});
        headers[count++] = header("date", {stream.date, sizeof stream.date});

        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = &Http2Connection::read_body;
        // A response to HEAD states the body's length but carries no body.
        const bool without_body = reply.body().empty() || stream.head.method() == "HEAD";
        // Without a body provider, nghttp2 ends the stream on the HEADERS frame itself.
        nghttp2_submit_response(session_, stream_id, headers.data(), count, without_body ? nullptr : &body);
        answered_any_ = true;
        return 0;
    }

    void read_more() {
        socket_.async_read_some(received_.prepare(read_size),
                                [self = shared_from_this()](const error_code& error, std::size_t size) {
                                    if (error) return self->close();
                                    self->received_.commit(size);
                                    self->consume_received();
                                });
    }

    void consume_received() {
        const auto bytes = received_.data();
        const ssize_t used =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // The session takes all input unless it fails or a callback pauses it, which none here
        // does. It keeps partial frames itself, so the whole buffer can go.
        received_.consume(received_.size());
        if (used < 0) return close();
        if (over_limit_) {
            // An oversized request head ends the whole connection, as it does on HTTP/1.
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
            over_limit_ = false;
        }
        if (answered_any_) deadline_.expire_after(HttpLimits::idle_timeout);
        flush();
    }

    // Gathers the queued frames into one buffer, because each pointer from nghttp2 is valid only
    // until the next call. Reading resumes only when all output is written, so a slow client
    // cannot pile up replies by sending more requests.
    void flush() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t size = nghttp2_session_mem_send(session_, &data);
            if (size < 0) return close();
            if (size == 0) break;
            pending_output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
        if (pending_output_.empty()) {
            // After a terminated session has sent its GOAWAY it wants no more input, and the
            // connection closes here.
            if (nghttp2_session_want_read(session_) == 0) return close();
            return read_more();
        }
        error_code write_error;
        const std::size_t written = write_now(socket_, pending_output_, write_error);
        if (write_error) return close();
        if (written == pending_output_.size()) {
            pending_output_.clear();
            return flush();
        }
        // If 4000 of 10000 bytes went out, the other 6000 move to writing_, which must stay
        // unchanged until async_write completes.
        pending_output_.erase(0, written);
        writing_.swap(pending_output_);
        asio::async_write(socket_, asio::buffer(writing_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              // Emptied before flush, so that the next swap leaves pending_output_
                              // empty.
                              self->writing_.clear();
                              if (error) return self->close();
                              self->flush();
                          });
    }

    void close() {
        deadline_.stop();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    ConnectionDeadline deadline_;
    boost::beast::flat_buffer received_;
    nghttp2_session* session_ = nullptr;
    std::vector<std::unique_ptr<Stream>> streams_;
    // Non-owning pointers into streams_, for streams that are closed and reset.
    std::vector<Stream*> spare_streams_;
    std::string pending_output_;
    std::string writing_;
    bool over_limit_ = false;
    bool answered_any_ = false;
};

}  // namespace

// The bytes already read from the socket come along, since they hold the start of the client's
// HTTP/2 traffic.
void serve_http2_connection(tcp::socket socket, boost::beast::flat_buffer received) {
    std::make_shared<Http2Connection>(std::move(socket), std::move(received))->start();
}

}  // namespace quorvan
