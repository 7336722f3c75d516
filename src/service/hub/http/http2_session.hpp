#pragma once

// What an HTTP/2 connection keeps apart from its flow of frames: the options every nghttp2 session is made
// with, the stream record and its storage, and the bytes-level helpers of the header block.

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api/request_handling.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/reply.hpp"
#include "hub/http/request_head.hpp"

namespace quorvan {

// How an HTTP/2 header list is sized: name and value plus 32 bytes of overhead per field.
inline constexpr std::size_t header_field_overhead = 32;
// nghttp2 itself ends the connection once a client opens more streams than it was told; it is told more than
// the client is, so that streams over the advertised limit reach the connection and are refused one by one.
inline std::uint32_t enforced_stream_limit(const Limits& limits) { return 2 * limits.max_concurrent_http2_streams; }

struct Http2OptionsDeleter {
    void operator()(nghttp2_option* options) const { nghttp2_option_del(options); }
};
using Http2SessionOptions = std::unique_ptr<nghttp2_option, Http2OptionsDeleter>;
// The options of a server session: the abuse bounds of `limits`, and window updates left to the connection.
// nghttp2 keeps their values, not the options, so they may go once the session is made.
Http2SessionOptions http2_session_options(const Limits& limits);

// Rewrites the value of MAX_CONCURRENT_STREAMS in the server's first SETTINGS frame to `limits`' own (see
// enforced_stream_limit).
void advertise_stream_limit(std::span<char> frame_bytes, const Limits& limits);

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A header field that points at its texts: they must outlive the frame (constants, or held by the stream).
inline nghttp2_nv http2_header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// The memory of one nghttp2 session. nghttp2 allocates and frees a few small objects for every stream (the stream,
// its queued frames, header texts); this keeps freed small blocks for the session's next ones instead of going back
// to the process's allocator each time. What it keeps unused is bounded (`max_spare_bytes` per session, 16 MiB at
// the connection cap), and consists of blocks the session did hold, so a client gains only that bound over what it
// could make a connection hold without it. Blocks carry their size in a header, since nghttp2 frees without
// telling the size. One session, one thread at a time.
class Http2SessionMemory {
public:
    static constexpr std::size_t granule = 32;
    static constexpr std::size_t largest_kept = 1024;
    static constexpr std::size_t max_spare_bytes = 16 * 1024;

    Http2SessionMemory();
    ~Http2SessionMemory();
    Http2SessionMemory(const Http2SessionMemory&) = delete;
    Http2SessionMemory& operator=(const Http2SessionMemory&) = delete;

    // For nghttp2_session_server_new3; it must outlive the session.
    nghttp2_mem* allocator() { return &mem_; }

    void* allocate(std::size_t size);
    void release(void* block);
    void* reallocate(void* block, std::size_t size);
    std::size_t spare_bytes() const { return spare_bytes_; }

private:
    struct Spare {
        Spare* next;
    };

    nghttp2_mem mem_;
    std::array<Spare*, largest_kept / granule> spare_{};
    std::size_t spare_bytes_ = 0;
};

// One request and its answer on an HTTP/2 connection.
struct Http2Stream {
    enum class Stage { head, body, waiting, working, answered };
    std::int32_t id = 0;
    std::uint64_t serial = 0;  // tells a reused record from the stream it held before
    Stage stage = Stage::head;
    RequestHead head;
    std::size_t head_size = 0;
    // What the head alone decided, at its end: the answer, or none when the start route reads the body.
    HeadDecision decision;
    std::string start_body;
    std::optional<Reply> body_failure;  // the start body could not be read to its end
    std::size_t body_bytes = 0;         // received, collected or discarded
    std::size_t budget_taken = 0;       // of the service's body budget, for this stream's collected body
    std::optional<Reply> reply;
    std::shared_ptr<WorkTicket> work;  // while its answer is made off the HTTP threads
    std::size_t body_sent = 0;
    bool holds_answer_memory = false;  // its reply's shared body is held in the answer memory
    // While its body arrives: when it must end, and when its next piece is due.
    std::chrono::steady_clock::time_point body_due{};
    std::chrono::steady_clock::time_point body_piece_due{};
    std::array<char, 3> status;
    ResponseFieldTexts field_texts;
};

// A first-in first-out queue that keeps its storage: a connection queues an entry for every request, and a
// std::deque would allocate and free its blocks as the queue passes over them. Taken entries are dropped from
// the storage once they are the larger part of it, so a queue that never empties does not grow without bound.
template <typename T>
class ReusedQueue {
public:
    bool empty() const { return first_ == items_.size(); }
    const T& front() const { return items_[first_]; }
    void push_back(const T& item) { items_.push_back(item); }
    void pop_front() {
        if (++first_ == items_.size()) {
            items_.clear();
            first_ = 0;
        } else if (first_ >= 64 && 2 * first_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
            first_ = 0;
        }
    }

private:
    std::vector<T> items_;
    std::size_t first_ = 0;
};

// A connection's stream records. Records are reused, so that a client's stream after stream costs no allocation
// once the connection has held as many at once as it ever will.
class Http2StreamPool {
public:
    // Streams with a request of their own: every one made, less those waiting for reuse.
    std::size_t open() const { return streams_.size() - spare_.size(); }

    Http2Stream* acquire();
    // Clears the record for its next stream; what it holds against budgets must be released first.
    void recycle(Http2Stream* stream);

    template <typename Visit>
    void for_each(Visit visit) {
        for (const auto& stream : streams_) visit(*stream);
    }

private:
    std::vector<std::unique_ptr<Http2Stream>> streams_;
    std::vector<Http2Stream*> spare_;
    std::uint64_t last_serial_ = 0;
};

// The header fields of a stream's response: :status, content-type, content-length, date, retry-after and the CORS
// fields; `date` is the date header's text (HttpDateText). Their texts point into the stream, which keeps them
// until the frame is sent.
using Http2ResponseHeaders = std::array<nghttp2_nv, 11>;
std::size_t response_headers(Http2Stream& stream, const Reply& reply, Http2ResponseHeaders& headers,
                             std::string_view date);

// nghttp2's data source for a stream's reply body; the source's pointer is the stream.
ssize_t read_reply_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                        std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

}  // namespace quorvan
