// HTTP/2 connections over a socket the test drives by hand, with an nghttp2 client on the other side: frames are
// made only as the socket takes them, and requests beyond the answers made at a time wait for room, yet every
// stream is answered whole.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fake_stream_socket.hpp"
#include "hub/http/connections.hpp"

namespace quorvan {
namespace {

namespace asio = boost::asio;

// One response as the client received it.
struct Received {
    std::string path;
    std::string status;
    std::string content_length;
    std::string body;
    bool closed = false;
};

// The client's side: its requests out, the service's frames in.
class Http2Client {
public:
    Http2Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Http2Client() { nghttp2_session_del(session_); }
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;

    void request(std::string path) {
        const auto field = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv head[] = {field(":method", "GET"), field(":scheme", "http"), field(":authority", "127.0.0.1"),
                                   field(":path", path)};
        const std::int32_t stream = nghttp2_submit_request(session_, nullptr, head, std::size(head), nullptr, nullptr);
        ASSERT_GT(stream, 0);
        responses_[stream].path = std::move(path);
    }

    // What the client has to send: the preface first.
    std::string to_send() {
        std::string bytes;
        const std::uint8_t* data = nullptr;
        for (ssize_t size; (size = nghttp2_session_mem_send(session_, &data)) > 0;)
            bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        return bytes;
    }
    void receive(std::string_view bytes) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    const std::map<std::int32_t, Received>& responses() const { return responses_; }

private:
    static Http2Client& self(void* user_data) { return *static_cast<Http2Client*>(user_data); }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                         const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
        Received& response = self(user_data).responses_[frame->hd.stream_id];
        const std::string_view field(reinterpret_cast<const char*>(name), name_size);
        const std::string text(reinterpret_cast<const char*>(value), value_size);
        if (field == ":status") response.status = text;
        if (field == "content-length") response.content_length = text;
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t size,
                       void* user_data) {
        self(user_data).responses_[stream].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user_data) {
        self(user_data).responses_[stream].closed = true;
        return 0;
    }

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Received> responses_;
};

class Http2ConnectionTest : public fake_socket::FakeSocketTest {
protected:
    void TearDown() override {
        if (!wire_->closed && wire_->read_pending()) complete_read(asio::error::connection_reset, 0);
        release_wire();
    }
};

// Twice as many streams as are answered at a time, half of them refused (no route takes /nothing: 405), over a
// socket that takes a few bytes at once or none until its write completes: the unsent output stays within its bound,
// and each stream gets its whole answer.
TEST_F(Http2ConnectionTest, EveryStreamIsAnsweredWholeHoweverTheSocketTakesTheOutput) {
    for (const std::size_t takes_now : {std::size_t{0}, std::size_t{7}, SIZE_MAX}) {
        SCOPED_TRACE("write_now takes " + std::to_string(takes_now));
        TearDown();
        wire_ = std::make_shared<fake_socket::Wire>();
        wire_->takes_now = takes_now;
        Limits limits;
        limits.max_unsent_output_bytes = 128;
        const std::size_t streams = 2 * limits.max_http2_answers_in_flight;
        serve_connection(open_socket(limits), *services_);
        run();

        Http2Client client;
        for (std::size_t i = 0; i < streams; ++i) client.request(i % 2 == 0 ? "/ping" : "/nothing");
        std::size_t received = 0;
        std::string unread;  // what the client sent that the connection has not read yet
        std::size_t largest_write = 0;
        for (int step = 0; step < 10000 && !wire_->closed; ++step) {
            largest_write = std::max(largest_write, wire_->writing.size());
            client.receive(std::string_view(wire_->sent_to_client).substr(received));
            received = wire_->sent_to_client.size();
            unread += client.to_send();
            if (!unread.empty() && wire_->read_pending()) {
                const std::size_t size = std::min(unread.size(), wire_->read_buffer->size());
                arrive(std::string_view(unread).substr(0, size));
                unread.erase(0, size);
            } else if (wire_->write_pending()) {
                complete_write();
            } else {
                break;
            }
        }
        // Frames fill the output only up to its bound, plus the one that crossed it (a head, or a body of a few
        // dozen bytes).
        EXPECT_LE(largest_write, limits.max_unsent_output_bytes + 128);
        ASSERT_EQ(client.responses().size(), streams);
        for (const auto& [stream, response] : client.responses()) {
            SCOPED_TRACE("stream " + std::to_string(stream) + " for " + response.path);
            EXPECT_TRUE(response.closed);
            EXPECT_EQ(response.status, response.path == "/ping" ? "200" : "405");
            EXPECT_FALSE(response.body.empty());
            EXPECT_EQ(response.content_length, std::to_string(response.body.size()));
        }
    }
}

}  // namespace
}  // namespace quorvan
