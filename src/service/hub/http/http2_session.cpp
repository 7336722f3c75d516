/*
 * Gives an HTTP/2 connection its nghttp2 options, a per-session allocator, reusable stream records
 * and both halves of a response, header block and body. The allocator reaches nghttp2 as a table
 * of callbacks that lead back into the object, where freed small blocks wait in one list per
 * 32-byte size class. A stream record is acquired, referenced by the fields of response_headers,
 * drained by read_reply_body and then recycled, so it must stay at its address while nghttp2 uses
 * it.
 */
#include "hub/http/http2_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hub/fatal_error.hpp"

namespace quorvan {

Http2SessionOptions http2_session_options(const Limits& limits) {
    nghttp2_option* made = nullptr;
    if (nghttp2_option_new(&made) != 0) fatal_error("fatal error: out of memory");
    // Window updates follow what the body budgets admit, not what arrived.
    nghttp2_option_set_no_auto_window_update(made, 1);
    nghttp2_option_set_max_outbound_ack(made, limits.max_http2_outbound_acks);
    nghttp2_option_set_max_settings(made, limits.max_http2_settings_entries);
    nghttp2_option_set_stream_reset_rate_limit(made, limits.http2_reset_burst, limits.http2_resets_per_second);
    nghttp2_option_set_max_continuations(made, limits.max_http2_continuations);
    nghttp2_option_set_max_deflate_dynamic_table_size(made, limits.http2_header_table_bytes);
    return Http2SessionOptions(made);
}

// Patches the serialized frame in place: 3 bytes of length, the type at offset 3, then from offset
// 9 entries of a 2-byte identifier and a 4-byte value. A shorter frame or another type is left
// alone.
void advertise_stream_limit(std::span<char> frame_bytes, const Limits& limits) {
    constexpr std::size_t frame_header = 9;
    constexpr std::size_t entry_size = 6;
    if (frame_bytes.size() < frame_header || frame_bytes[3] != NGHTTP2_SETTINGS) return;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(frame_bytes[at]); };
    const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    // Both bounds are needed: the declared length may run past the bytes given, and the bytes may
    // go on after this frame.
    for (std::size_t at = frame_header;
         at + entry_size <= frame_header + length && at + entry_size <= frame_bytes.size(); at += entry_size) {
        if ((byte(at) << 8 | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
        const std::uint32_t limit = limits.max_concurrent_http2_streams;
        // Big-endian, highest byte first: a limit of 100 is written as 0, 0, 0, 100.
        for (std::size_t i = 0; i < 4; ++i) frame_bytes[at + 2 + i] = static_cast<char>(limit >> (24 - 8 * i) & 0xff);
    }
}

namespace {

// Keeps the block that follows it aligned as malloc's own.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::size_t capacity;
};

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// Rounds up to whole granules: 33 becomes 64 and 64 stays 64. Zero becomes 32, so the list index
// capacity / granule - 1 cannot wrap below zero.
std::size_t rounded_capacity(std::size_t size) {
    const std::size_t granule = Http2SessionMemory::granule;
    return size == 0 ? granule : (size + granule - 1) / granule * granule;
}

}  // namespace

Http2SessionMemory::Http2SessionMemory() {
    mem_.mem_user_data = this;
    mem_.malloc = [](std::size_t size, void* self) { return static_cast<Http2SessionMemory*>(self)->allocate(size); };
    mem_.free = [](void* block, void* self) { static_cast<Http2SessionMemory*>(self)->release(block); };
    mem_.calloc = [](std::size_t count, std::size_t size, void* self) -> void* {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        void* block = static_cast<Http2SessionMemory*>(self)->allocate(count * size);
        // A reused block still holds its former contents, so the zeroing cannot be skipped.
        if (block != nullptr) std::memset(block, 0, count * size);
        return block;
    };
    mem_.realloc = [](void* block, std::size_t size, void* self) {
        return static_cast<Http2SessionMemory*>(self)->reallocate(block, size);
    };
}

Http2SessionMemory::~Http2SessionMemory() {
    for (Spare* spare : spare_) {
        while (spare != nullptr) {
            // Read before the free, since the link lives inside the block being freed.
            Spare* const next = spare->next;
            std::free(header_of(spare));
            spare = next;
        }
    }
}

void* Http2SessionMemory::allocate(std::size_t size) {
    // Leaves room for the rounding and the header, so neither sum below can wrap to a small
    // allocation.
    if (size > SIZE_MAX - sizeof(BlockHeader) - granule) return nullptr;
    const std::size_t capacity = rounded_capacity(size);
    if (capacity <= largest_kept) {
        // Capacities 32 to 1024 map to lists 0 to 31. A block taken from a list keeps the header
        // written when it was first allocated.
        Spare*& spare = spare_[capacity / granule - 1];
        if (spare != nullptr) {
            Spare* const block = spare;
            spare = block->next;
            spare_bytes_ -= capacity;
            return block;
        }
    }
    // nghttp2 reports a failed allocation as its own out-of-memory error, which ends the connection.
    auto* const header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + capacity));
    if (header == nullptr) return nullptr;
    header->capacity = capacity;
    return header + 1;
}

void Http2SessionMemory::release(void* block) {
    if (block == nullptr) return;
    BlockHeader* const header = header_of(block);
    const std::size_t capacity = header->capacity;
    if (capacity > largest_kept || spare_bytes_ + capacity > max_spare_bytes) return std::free(header);
    Spare*& spare = spare_[capacity / granule - 1];
    // The link is written into the freed block itself, with the old list head as its next; the
    // header before it stays intact.
    spare = ::new (block) Spare{spare};
    spare_bytes_ += capacity;
}

void* Http2SessionMemory::reallocate(void* block, std::size_t size) {
    if (block == nullptr) return allocate(size);
    const std::size_t capacity = header_of(block)->capacity;
    // Stays put only within its size class: a 64-byte block serves 33 to 64 bytes, while shrinking
    // to 20 moves the contents to a 32-byte one.
    if (size <= capacity && rounded_capacity(size) == capacity) return block;
    void* const moved = allocate(size);
    // The old block is still valid and still the caller's, as with realloc.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, capacity));
    release(block);
    return moved;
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
    // Counts from 1, so an acquired record differs from the recycled ones, which for_each visits
    // too and which carry 0.
    stream->serial = ++last_serial_;
    return stream;
}

void Http2StreamPool::recycle(Http2Stream* stream) {
    stream->serial = 0;
    stream->stage = Http2Stream::Stage::head;
    stream->head.reset();
    stream->head_size = 0;
    stream->decision.answer.reset();
    stream->body_failure.reset();
    stream->body_bytes = 0;
    stream->reply.reset();
    stream->body_sent = 0;
    stream->holds_answer_memory = false;
    spare_.push_back(stream);
}

std::size_t response_headers(Http2Stream& stream, const Reply& reply, Http2ResponseHeaders& headers,
                             std::string_view date) {
    std::to_chars(stream.status.data(), stream.status.data() + stream.status.size(), reply.status());
    std::size_t count = 0;
    headers[count++] = http2_header(":status", {stream.status.data(), stream.status.size()});
    for_each_response_field(
        reply, reply.body().size(), date, stream.field_texts,
        [&](std::string_view name, std::string_view value) { headers[count++] = http2_header(name, value); });
    return count;
}

ssize_t read_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                        std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    const std::string_view rest = stream.reply->body().substr(stream.body_sent);
    const std::size_t size = std::min(length, rest.size());
    rest.copy(reinterpret_cast<char*>(buffer), size);
    stream.body_sent += size;
    // Set together with the last bytes: a 20000-byte body read 16384 at a time ends on the second
    // call with 3616, and an empty body ends on the first with 0.
    if (stream.body_sent == stream.reply->body().size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
}

}  // namespace quorvan
