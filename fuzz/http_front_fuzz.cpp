// Serves each input as the bytes one client sends on one connection, through the real HTTP/1.x and h2c transports
// (serve_connection) with the supervision behind the routes made inert (inert_supervision.cpp). The first byte says how
// the rest is cut into writes, so that request heads, bodies, chunk framing and the HTTP/2 preface are also parsed
// across reads:
//   0          one write
//   1..127     writes of that many bytes each, but no more than 64 writes (they cost a round of system calls each)
//   128..255   two writes, the first of (byte - 128) bytes
// After the last write the client shuts its sending side and reads until the service closes. Besides what the
// sanitizers catch, every connection must then have ended with nothing left pending (no read, no write, no
// deadline), and what the service sent must be whole: HTTP/1.1 responses framed by their content length, nothing
// after one that closes the connection, or whole HTTP/2 frames opening with the service's SETTINGS.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hub/api/control_plane.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/asio_io.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadlines.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/reply.hpp"
#include "invariant.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void require_system(bool condition, const char* call) {
    if (!condition) {
        std::fprintf(stderr, "fuzz harness: %s failed: %s\n", call, std::strerror(errno));
        std::abort();
    }
}

// Where the write that starts at `written` ends.
std::size_t piece_end(std::uint8_t cut, std::size_t written, std::size_t size) {
    if (cut == 0) return size;
    if (cut < 128) return std::min(size, written + std::max<std::size_t>(cut, (size + 63) / 64));
    const std::size_t first = std::min<std::size_t>(size, cut - 128u);
    return written < first ? first : size;
}

bool parse_decimal(std::string_view digits, std::size_t& value) {
    if (digits.empty() || digits.size() > 12) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

// The value of a header field as the service writes it (lowercase name, one space); false when absent.
bool field_value(std::string_view head, std::string_view name, std::string_view& value) {
    const std::string line_start = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(line_start);
    if (at == std::string_view::npos) return false;
    const std::size_t start = at + line_start.size();
    value = head.substr(start, head.find("\r\n", start) - start);
    return true;
}

void check_http1_output(std::string_view out) {
    std::size_t at = 0;
    while (at < out.size()) {
        const std::string_view rest = out.substr(at);
        require(rest.starts_with("HTTP/1.1 "), "an HTTP/1 answer does not start with a status line");
        const std::size_t head_end = rest.find("\r\n\r\n");
        require(head_end != std::string_view::npos, "an HTTP/1 answer's head is cut off");
        // Up to and including the last field's CRLF, so that every field is framed by CRLFs.
        const std::string_view head = rest.substr(0, head_end + 2);
        std::size_t status = 0;
        require(head.size() > 13 && parse_decimal(head.substr(9, 3), status) && head[12] == ' ',
                "an HTTP/1 status line without a status");
        const std::string_view reason = quorvan::reason_phrase(static_cast<unsigned>(status));
        require(reason != "Unknown" && head.substr(13, head.find("\r\n") - 13) == reason,
                "an HTTP/1 status that the service does not use, or the wrong reason");
        const std::string_view after = rest.substr(head_end + 4);
        if (status == 100) {
            // Nothing need follow: the client may end before the body does.
            require(head == "HTTP/1.1 100 Continue\r\n", "a 100 Continue with fields");
            at += head_end + 4;
            continue;
        }
        std::string_view length_text;
        std::size_t length = 0;
        require(field_value(head, "content-length", length_text) && parse_decimal(length_text, length),
                "an HTTP/1 answer without a content length");
        std::string_view date;
        require(field_value(head, "date", date) && date.size() == 29, "an HTTP/1 answer without a date");
        // A response to HEAD states the length but carries no body. No body of this service opens like a status
        // line, so one that seems to is the next answer.
        const bool without_body = after.empty() || after.starts_with("HTTP/1.1 ");
        const std::size_t body = without_body ? 0 : length;
        require(after.size() >= body, "an HTTP/1 answer's body is cut off");
        at += head_end + 4 + body;
        std::string_view connection;
        if (field_value(head, "connection", connection) && connection == "close")
            require(at == out.size(), "bytes follow an answer that closes the connection");
    }
}

void check_http2_output(std::string_view out) {
    // A session that fails at once (a flood of frames that each want an answer, say) is dropped without a word.
    if (out.empty()) return;
    require(out.size() >= 9 && out[3] == 4 && out.substr(5, 4) == std::string_view("\0\0\0\0", 4),
            "the HTTP/2 connection does not open with the service's SETTINGS");
    std::size_t at = 0;
    while (at < out.size()) {
        require(out.size() - at >= 9, "an HTTP/2 frame header is cut off");
        const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(out[i])); };
        const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
        require(out.size() - at - 9 >= length, "an HTTP/2 frame is cut off");
        at += 9 + length;
    }
}

// What the service's hub gives every connection, with its own limits and the stubbed routes' supervision. Made once
// and kept for every input, as the service keeps its hub.
const quorvan::ConnectionServices& connection_services() {
    struct Services {
        quorvan::ControlPlane control{quorvan::Limits{}};
        const quorvan::Limits& limits = control.limits;
        quorvan::ConnectionGate gate{limits.max_connections};
        quorvan::MemoryBudget body_budget{limits.request_body_budget_bytes};
        quorvan::AnswerMemory answer_memory{limits.unsent_answer_budget_bytes};
        quorvan::Deadlines deadlines;
        const quorvan::ConnectionServices services{limits,    gate,        body_budget,          answer_memory,
                                                   deadlines, control.api, control.blocking_work};
        Services() {
            control.log.push("first line of the child");
            control.log.push("second line of the child");
            deadlines.start_thread();
        }
    };
    static Services* const made = new Services;
    return made->services;
}

// The client's end of one connection, on the fuzzer's thread beside the service's io_context.
class Exchange {
public:
    Exchange(std::uint8_t cut, std::string_view sent) : cut_(cut), sent_(sent) {
        int ends[2];
        require_system(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        client_ = ends[1];
        // The smallest send buffer the system allows (a few KiB), so that long answers also take the path where
        // the service's first write is partial and the rest waits for the client to read.
        const int send_buffer = 1;
        require_system(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) == 0,
                       "setsockopt");
        // Asio sees only a stream socket's descriptor: a local pair reads and writes as TCP does.
        asio::ip::tcp::socket server(io_);
        boost::system::error_code error;
        server.assign(asio::ip::tcp::v4(), ends[0], error);
        require(!error, "assigning the service's end of the pair");
        quorvan::serve_connection(quorvan::make_asio_stream_socket(std::move(server)), connection_services());
    }

    ~Exchange() { ::close(client_); }

    // Sends everything, reads until the service closes, and returns what it sent.
    const std::string& run() {
        const std::size_t iteration_limit = 1000 + 4 * sent_.size();
        int idle = 0;
        for (std::size_t iteration = 0;; ++iteration) {
            bool progress = send_piece();
            progress = io_.poll() != 0 || progress;
            progress = receive() || progress;
            if (closed_by_service_ && sending_done_ && io_.stopped()) return received_;
            // Everything here is local and synchronous: a round in which nothing moves will repeat forever.
            idle = progress ? 0 : idle + 1;
            if (idle == 3 || iteration == iteration_limit) {
                std::fprintf(stderr, "sent %zu of %zu bytes%s, received %zu, service %s, io_context %s\n", sent_count_,
                             sent_.size(), sending_done_ ? " (shut)" : "", received_.size(),
                             closed_by_service_ ? "closed" : "open", io_.stopped() ? "idle" : "has pending work");
                require(false, "the connection did not end after the client's last byte");
            }
        }
    }

private:
    bool send_piece() {
        if (sending_done_) return false;
        const std::size_t end = piece_end(cut_, sent_count_, sent_.size());
        bool progress = false;
        if (end > sent_count_) {
            const ssize_t sent =
                ::send(client_, sent_.data() + sent_count_, end - sent_count_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                // The service may close before it has read everything, after a 431 say.
                require_system(errno == EAGAIN || errno == EPIPE || errno == ECONNRESET, "send");
                if (errno != EAGAIN) sending_done_ = true;
                return sending_done_;
            }
            sent_count_ += static_cast<std::size_t>(sent);
            progress = true;
        }
        if (sent_count_ == sent_.size()) {
            require_system(::shutdown(client_, SHUT_WR) == 0 || errno == ENOTCONN, "shutdown");
            sending_done_ = true;
            progress = true;
        }
        return progress;
    }

    bool receive() {
        bool progress = false;
        while (!closed_by_service_) {
            char buffer[64 * 1024];
            const ssize_t size = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size < 0 && errno == EAGAIN) break;
            require_system(size >= 0 || errno == ECONNRESET, "recv");
            progress = true;
            if (size <= 0) {
                closed_by_service_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(size));
        }
        return progress;
    }

    const std::uint8_t cut_;
    const std::string_view sent_;
    asio::io_context io_;
    int client_ = -1;
    std::size_t sent_count_ = 0;
    bool sending_done_ = false;
    bool closed_by_service_ = false;
    std::string received_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
    Exchange exchange(data[0], sent);
    const std::string& received = exchange.run();
    // For looking at one input: QUORVAN_FUZZ_SHOW=1 http_front_fuzz <file> prints what the service sent.
    static const bool show = std::getenv("QUORVAN_FUZZ_SHOW") != nullptr;
    if (show) {
        std::fwrite(received.data(), 1, received.size(), stdout);
        std::fflush(stdout);
    }

    if (sent.starts_with(http2_preface)) {
        check_http2_output(received);
    } else if (http2_preface.starts_with(sent)) {
        // The connection ended before it could tell HTTP/1 from HTTP/2.
        require(received.empty(), "an answer to part of the HTTP/2 preface");
    } else {
        check_http1_output(received);
    }
    return 0;
}
