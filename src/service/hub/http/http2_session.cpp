#include "hub/http/http2_session.hpp"

#include "hub/fatal_error.hpp"

namespace quorvan {

const nghttp2_option* http2_session_options() {
    static nghttp2_option* const instance = [] {
        nghttp2_option* made = nullptr;
        if (nghttp2_option_new(&made) != 0) fatal_error("fatal error: out of memory");
        // Window updates follow what the body budgets admit, not what arrived.
        nghttp2_option_set_no_auto_window_update(made, 1);
        nghttp2_option_set_max_outbound_ack(made, HttpLimits::max_http2_outbound_acks);
        nghttp2_option_set_max_settings(made, HttpLimits::max_http2_settings_entries);
        nghttp2_option_set_stream_reset_rate_limit(made, HttpLimits::http2_reset_burst,
                                                   HttpLimits::http2_resets_per_second);
        nghttp2_option_set_max_continuations(made, HttpLimits::max_http2_continuations);
        nghttp2_option_set_max_deflate_dynamic_table_size(made, HttpLimits::http2_header_table_bytes);
        return made;
    }();
    return instance;
}

void advertise_stream_limit(std::span<char> frame_bytes) {
    constexpr std::size_t frame_header = 9;
    constexpr std::size_t entry_size = 6;
    if (frame_bytes.size() < frame_header || frame_bytes[3] != NGHTTP2_SETTINGS) return;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(frame_bytes[at]); };
    const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    for (std::size_t at = frame_header;
         at + entry_size <= frame_header + length && at + entry_size <= frame_bytes.size(); at += entry_size) {
        if ((byte(at) << 8 | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
        const std::uint32_t limit = HttpLimits::max_concurrent_http2_streams;
        for (std::size_t i = 0; i < 4; ++i) frame_bytes[at + 2 + i] = static_cast<char>(limit >> (24 - 8 * i) & 0xff);
    }
}

Http2Stream* Http2StreamPool::acquire() {
    Http2Stream* stream;
    if (spare_.empty()) {
        streams_.push_back(std::make_unique<Http2Stream>());
        stream = streams_.back().get();
    } else {
        stream = spare_.back();
        spare_.pop_back();
    }
    stream->serial = ++last_serial_;
    return stream;
}

void Http2StreamPool::recycle(Http2Stream* stream) {
    stream->serial = 0;
    stream->stage = Http2Stream::Stage::head;
    stream->head.reset();
    stream->head_size = 0;
    stream->reads_start_body = false;
    stream->body_failure.reset();
    stream->body_bytes = 0;
    stream->reply.reset();
    stream->body_sent = 0;
    spare_.push_back(stream);
}

}  // namespace quorvan
