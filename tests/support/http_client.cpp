/*
 * Gives the tests a blocking client for the server on the loopback address. HTTP/1 goes through a
 * Connection, whose reads gather bytes in a buffer that fill() extends and the response readers
 * cut from, so bytes beyond one response stay for the next read. HTTP/2 goes through nghttp2,
 * whose callbacks write into the responses while one loop sends and receives until the streams
 * have closed. Both take the port from one process-wide variable, which has to be set before a
 * connection is opened. The remaining functions build expected replies and mask dates, so that
 * answers can be compared as whole texts.
 */
#include "support/http_client.hpp"

#include "allowed_digest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

namespace quorvan::testing {

namespace {

// Bounds each wait for bytes, not a whole exchange: a server that keeps sending a little can hold
// a test for longer.
constexpr auto io_timeout = std::chrono::seconds(10);

// Returns a descriptor the caller must close, or -1 when the connection fails or reaches only
// itself. It throws only when no socket can be made, so port_accepts can treat -1 as a plain no.
int connect_to(std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    // With nothing listening, the kernel may hand out the endpoint's own port as the source port (it lies in the
    // ephemeral range) and connect the socket to itself; that is no server.
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &local_size);
    if (local.sin_port == address.sin_port && local.sin_addr.s_addr == address.sin_addr.s_addr) {
        ::close(descriptor);
        return -1;
    }
    // Small writes leave at once instead of waiting for the acknowledgement of earlier ones, which
    // would add delays to the tests.
    const int enable = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
    return descriptor;
}

// End of stream and socket errors also count as readable, so the caller's recv has to tell them
// from data. False means a timeout or a failed poll.
bool wait_readable(int descriptor, std::chrono::milliseconds timeout) {
    pollfd poll_entry{descriptor, POLLIN, 0};
    return ::poll(&poll_entry, 1, static_cast<int>(timeout.count())) > 0;
}

// A send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error that is thrown here; otherwise SIGPIPE would
// end the whole test program.
void send_all(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Checks the shape, not the calendar: a day of 39 would pass. A matching text is 29 characters
// long, the length that with_date_masked cuts out.
const std::regex date_pattern(
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");

std::uint16_t chosen_port = 47890;

}  // namespace

std::uint16_t endpoint_port() { return chosen_port; }

void use_endpoint_port(std::uint16_t port) { chosen_port = port; }

Connection::Connection(std::uint16_t port) : descriptor_(connect_to(port)) {
    if (descriptor_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

Connection::~Connection() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// With "hello" and a piece of 2 this gives chunks of 2, 2 and 1 bytes, then the closing "0" chunk;
// an empty body gives the closing chunk alone. Sizes are hexadecimal, so 16 bytes are announced as
// "10". The piece must be above 0, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string framed;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed += size + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

void Connection::send(const std::string& bytes) { send_all(descriptor_, bytes.data(), bytes.size()); }

// Adds what one recv delivers to pending_. False means that the connection ended or failed; a
// timeout throws instead.
bool Connection::fill() {
    if (!wait_readable(descriptor_, io_timeout)) throw std::runtime_error("timed out waiting for the server");
    char buffer[16384];
    const ssize_t received = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (received <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(received));
    return true;
}

std::string Connection::read_http1_response() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) throw std::runtime_error("connection closed before a response head: " + pending_);
    head_end += 4;
    std::size_t body_size = 0;
    const std::string head = pending_.substr(0, head_end);
    const std::size_t length_at = head.find("\r\ncontent-length: ");
    // 18 is the length of the searched text, from its line break to the space after the colon;
    // stoul then stops at the line end. Without this field the body counts as empty.
    if (length_at != std::string::npos) body_size = std::stoul(head.substr(length_at + 18));
    while (pending_.size() < head_end + body_size)
        if (!fill()) throw std::runtime_error("connection closed inside a response body");
    std::string response = pending_.substr(0, head_end + body_size);
    // Only this response is removed, so a pipelined one that arrived with it is returned by the
    // next call.
    pending_.erase(0, head_end + body_size);
    return response;
}

std::string Connection::read_until_closed() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
}

// Peeking leaves the byte for a later read. Unread data in the socket gives false even if a close
// follows it, so answers should be read first. A reset counts as closed.
bool Connection::closed_by_server(std::chrono::milliseconds timeout) {
    if (!wait_readable(descriptor_, timeout)) return false;
    char byte;
    return ::recv(descriptor_, &byte, 1, MSG_PEEK) <= 0;
}

bool port_accepts(std::uint16_t port) {
    const int descriptor = connect_to(port);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

std::string exchange_http1(const std::string& request) {
    Connection connection;
    connection.send(request);
    return with_date_masked(connection.read_http1_response());
}

std::string exchange_http1_until_closed(const std::string& request) {
    Connection connection;
    connection.send(request);
    return with_date_masked(connection.read_until_closed());
}

std::string expected_allowed_digest() {
    const char* from_environment = std::getenv("QUORVAN_TEST_ALLOWED_DIGEST");
    return from_environment != nullptr ? from_environment : std::string(AllowedDigest);
}

std::string refusal_of_missing_file() {
    return "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
           "applications with the SHA256 hash: " +
           expected_allowed_digest() + ".";
}

// Each extra field must bring its own line end, since the line break added after them is the empty
// line that closes the head.
std::string http1_reply(const std::string& status_line, const std::string& content_type, const std::string& body,
                        const std::string& extra_fields) {
    std::string reply = "HTTP/1.1 " + status_line + "\r\n";
    if (!content_type.empty()) reply += "content-type: " + content_type + "\r\n";
    reply += "content-length: " + std::to_string(body.size()) + "\r\ndate: <date>\r\n" + extra_fields + "\r\n";
    return reply + body;
}

std::string with_date_masked(const std::string& http1_response) {
    const std::size_t at = http1_response.find("\r\ndate: ");
    if (at == std::string::npos) return http1_response;
    const std::string value = http1_response.substr(at + 8, 29);
    // A malformed date is left as it is, so the comparison with the expected reply fails and shows
    // it.
    if (!std::regex_match(value, date_pattern)) return http1_response;
    std::string masked = http1_response;
    masked.replace(at + 8, 29, "<date>");
    return masked;
}

Fields with_date_masked(Fields fields) {
    for (auto& [name, value] : fields)
        if (name == "date" && std::regex_match(value, date_pattern)) value = "<date>";
    return fields;
}

namespace {

// The state that nghttp2 hands to each callback as its user pointer. The response pointers refer
// to elements of a vector that is sized once and does not grow.
struct Http2Client {
    int descriptor;
    std::map<std::int32_t, Http2Response*> by_stream;
    std::size_t open_streams = 0;
    std::vector<std::pair<const std::string*, std::size_t>> bodies;  // per stream: body and bytes sent
};

// Only borrows the strings; nghttp2 copies them when the request is submitted, as no flag forbids
// it. The casts are needed because its struct has non-const pointers.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::vector<Http2Response> http2_exchange(const std::vector<Http2Request>& requests, bool end_after_requests) {
    Http2Client client{connect_to(endpoint_port()), {}, 0, {}};
    if (client.descriptor < 0) throw std::runtime_error("cannot connect");
    std::vector<Http2Response> responses(requests.size());

    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(
        callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
            send_all(static_cast<Http2Client*>(user)->descriptor, reinterpret_cast<const char*>(data), length);
            return static_cast<ssize_t>(length);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
           const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user) -> int {
            auto& state = *static_cast<Http2Client*>(user);
            state.by_stream.at(frame->hd.stream_id)
                ->fields.emplace_back(std::string(reinterpret_cast<const char*>(name), name_size),
                                      std::string(reinterpret_cast<const char*>(value), value_size));
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
           void* user) -> int {
            static_cast<Http2Client*>(user)->by_stream.at(stream_id)->body.append(reinterpret_cast<const char*>(data),
                                                                                  length);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) -> int {
            auto& state = *static_cast<Http2Client*>(user);
            if (error_code != NGHTTP2_NO_ERROR) state.by_stream.at(stream_id)->reset = true;
            // A stream counts as done when it closes, whether answered or reset; the receive loop
            // ends when this count reaches 0.
            --state.open_streams;
            return 0;
        });

    nghttp2_session* session;
    nghttp2_session_client_new(&session, callbacks, &client);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string method_name = ":method", path_name = ":path", scheme_name = ":scheme",
                      authority_name = ":authority", scheme = "http", authority = "127.0.0.1:47890";
    // Each data provider keeps a pointer to its element of this vector. Without the reservation,
    // growth would move the elements and leave those pointers dangling.
    client.bodies.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Http2Request& request = requests[i];
        std::vector<nghttp2_nv> headers{make_nv(method_name, request.method), make_nv(scheme_name, scheme),
                                        make_nv(path_name, request.path)};
        bool has_authority = false;
        for (const auto& [name, value] : request.fields) has_authority |= name == ":authority";
        // Pseudo-header fields must come before ordinary ones, so the default goes in ahead of the
        // request's fields. A request that brings its own should list it first.
        if (!has_authority) headers.push_back(make_nv(authority_name, authority));
        for (const auto& [name, value] : request.fields) headers.push_back(make_nv(name, value));

        client.bodies.emplace_back(&request.body, 0);
        nghttp2_data_provider provider{};
        provider.source.ptr = &client.bodies.back();
        // Called whenever nghttp2 can send more of a body. For 40000 bytes asked for 16384 at a
        // time it gives 16384, 16384 and 7232, the last with the end flag.
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto& [body, sent] = *static_cast<std::pair<const std::string*, std::size_t>*>(source->ptr);
            const std::size_t size = std::min(length, body->size() - sent);
            std::memcpy(buffer, body->data() + sent, size);
            sent += size;
            if (sent == body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(size);
        };
        // Without a provider the request ends with its headers. Nothing is sent yet, so the stream
        // can still be registered below before a callback looks it up.
        const std::int32_t stream_id = nghttp2_submit_request(session, nullptr, headers.data(), headers.size(),
                                                              request.body.empty() ? nullptr : &provider, nullptr);
        if (stream_id < 0) throw std::runtime_error("cannot submit an HTTP/2 request");
        client.by_stream[stream_id] = &responses[i];
        ++client.open_streams;
    }

    bool ended = false;
    while (client.open_streams > 0) {
        // Repeated every turn, since received frames can call for settings acknowledgements and
        // window updates, and can let held-back body bytes go. After the shutdown it is skipped,
        // as writing would fail. With end_after_requests, bodies therefore have to fit the initial
        // flow-control window, 65535 bytes for the whole connection.
        if (!ended && nghttp2_session_send(session) != 0) throw std::runtime_error("HTTP/2 send failed");
        if (end_after_requests && !ended) {
            ::shutdown(client.descriptor, SHUT_WR);
            ended = true;
        }
        if (!wait_readable(client.descriptor, io_timeout)) throw std::runtime_error("timed out waiting for h2");
        std::uint8_t buffer[16384];
        const ssize_t received = ::recv(client.descriptor, buffer, sizeof buffer, 0);
        // If the server closes early, unfinished responses are returned as far as they came, with
        // reset still false.
        if (received <= 0) break;
        if (nghttp2_session_mem_recv(session, buffer, static_cast<std::size_t>(received)) < 0)
            throw std::runtime_error("HTTP/2 protocol error from the server");
    }
    nghttp2_session_del(session);
    ::close(client.descriptor);
    return responses;
}

}  // namespace quorvan::testing
