#include "hub/http/http2_session.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

using Memory = Http2SessionMemory;

TEST(Http2SessionMemory, ReusesAFreedBlockOnlyForASizeOfTheSameClass) {
    struct Case {
        std::size_t freed;
        std::size_t asked;
        bool reused;
    };
    const Case cases[] = {
        {100, 100, true},   // the same size
        {100, 97, true},    // rounded to the same granule
        {100, 129, false},  // a larger class
        {100, 64, false},   // a smaller class: it would waste the block
        {Memory::largest_kept, Memory::largest_kept, true},
        {Memory::largest_kept + 1, Memory::largest_kept + 1, false},  // large blocks go back to the allocator
    };
    for (const Case& c : cases) {
        Memory memory;
        void* const freed = memory.allocate(c.freed);
        ASSERT_NE(freed, nullptr);
        memory.release(freed);
        const std::size_t kept = memory.spare_bytes();
        EXPECT_EQ(kept != 0, c.freed <= Memory::largest_kept) << c.freed;
        void* const again = memory.allocate(c.asked);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(memory.spare_bytes(), c.reused ? 0 : kept) << c.freed << " then " << c.asked;
        if (c.reused) {
            EXPECT_EQ(again, freed);
        }
        memory.release(again);
    }
}

TEST(Http2SessionMemory, KeepsNoMoreThanItsBoundOfSpareBytes) {
    Memory memory;
    std::vector<void*> blocks;
    // Twice the bound in blocks of one class, all held at once, then all freed.
    for (std::size_t held = 0; held < 2 * Memory::max_spare_bytes; held += 256) blocks.push_back(memory.allocate(256));
    for (void* block : blocks) memory.release(block);
    EXPECT_LE(memory.spare_bytes(), Memory::max_spare_bytes);
    EXPECT_GE(memory.spare_bytes(), Memory::max_spare_bytes - 256);
}

TEST(Http2SessionMemory, BlocksAreAlignedAndUsableThroughNghttp2sInterface) {
    Memory memory;
    nghttp2_mem* const mem = memory.allocator();
    auto* const zeroed = static_cast<unsigned char*>(mem->calloc(7, 9, mem->mem_user_data));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zeroed) % alignof(std::max_align_t), 0u);
    for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(zeroed[i], 0) << i;
    std::memset(zeroed, 0xab, 63);
    mem->free(zeroed, mem->mem_user_data);
    // A reused block is cleared again by calloc.
    auto* const again = static_cast<unsigned char*>(mem->calloc(63, 1, mem->mem_user_data));
    for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(again[i], 0) << i;
    mem->free(again, mem->mem_user_data);
    EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);
    mem->free(nullptr, mem->mem_user_data);
}

TEST(Http2SessionMemory, ReallocationKeepsTheContentAcrossClasses) {
    Memory memory;
    nghttp2_mem* const mem = memory.allocator();
    void* block = mem->realloc(nullptr, 10, mem->mem_user_data);
    std::memcpy(block, "0123456789", 10);
    for (const std::size_t size : {20, 2000, 500, 10}) {
        block = mem->realloc(block, size, mem->mem_user_data);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0) << size;
    }
    mem->free(block, mem->mem_user_data);
}

// A whole session on it: a client's stream, through nghttp2's own allocations, leaves nothing behind (the sanitizer
// builds check the leaks and the use after free).
TEST(Http2SessionMemory, CarriesAServerSession) {
    Memory memory;
    nghttp2_session_callbacks* callbacks = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
    nghttp2_session* session = nullptr;
    ASSERT_EQ(nghttp2_session_server_new3(&session, callbacks, nullptr, http2_session_options(Limits{}).get(),
                                          memory.allocator()),
              0);
    // Client preface, empty SETTINGS, then HEADERS (stream 1, END_STREAM|END_HEADERS) with
    // :method GET, :scheme http, :path /ping, :authority 127.0.0.1 in HPACK (literal without indexing).
    std::vector<std::uint8_t> input(std::begin("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
                                    std::end("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") - 1);
    const std::uint8_t settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    input.insert(input.end(), std::begin(settings), std::end(settings));
    std::vector<std::uint8_t> block = {0x82, 0x86, 0x04, 5, '/', 'p', 'i', 'n', 'g', 0x01, 9};
    for (const char c : std::string_view("127.0.0.1")) block.push_back(static_cast<std::uint8_t>(c));
    const std::uint8_t headers[] = {0, 0, static_cast<std::uint8_t>(block.size()), 1, 0x05, 0, 0, 0, 1};
    input.insert(input.end(), std::begin(headers), std::end(headers));
    input.insert(input.end(), block.begin(), block.end());
    EXPECT_EQ(nghttp2_session_mem_recv(session, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const nghttp2_nv status = http2_header(":status", "200");
    EXPECT_EQ(nghttp2_submit_response(session, 1, &status, 1, nullptr), 0);
    const std::uint8_t* out = nullptr;
    while (nghttp2_session_mem_send(session, &out) > 0) {
    }
    EXPECT_GT(memory.spare_bytes(), 0u);
    nghttp2_session_del(session);
    nghttp2_session_callbacks_del(callbacks);
}

TEST(ReusedQueue, KeepsOrderAcrossCompaction) {
    ReusedQueue<int> queue;
    int next_in = 0;
    int next_out = 0;
    // Never empty: taken entries are dropped from the front as the queue goes.
    for (int round = 0; round < 1000; ++round) {
        queue.push_back(next_in++);
        queue.push_back(next_in++);
        ASSERT_EQ(queue.front(), next_out++);
        queue.pop_front();
    }
    while (!queue.empty()) {
        ASSERT_EQ(queue.front(), next_out++);
        queue.pop_front();
    }
    EXPECT_EQ(next_out, next_in);
}

}  // namespace
}  // namespace quorvan
