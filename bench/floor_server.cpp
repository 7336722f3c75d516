// The floor bench/http.sh holds the service's HTTP/1.1 ping against: the least a server on epoll must do per
// request. One thread accepts on a blocking listener and hands each connection, with no-delay, to the next worker in
// turn, as the service's acceptor does; each worker waits on an epoll of its own (level-triggered) and makes exactly
// one recv and one send per request, answering every complete request head with the same canned answer: the
// service's ping answer (status line, content-type, content-length and date headers, in that order) with a 64-byte
// body. It parses nothing else and speaks only HTTP/1.1; it is a measuring stick, not a server.
//
//   quorvan-bench-floor PORT [THREADS]   listens on 127.0.0.1:PORT; THREADS workers (default: as many as the
//                                        service's, one per logical processor but at most max_worker_threads)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/http/limits.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

long number_from(const char* text, long low, long high, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "floor: %s must be %ld to %ld\n", what, low, high);
        std::exit(2);
    }
    return value;
}

constexpr std::string_view head_end = "\r\n\r\n";
// More than any request head wrk or curl sends; a longer one is not a client of this bench.
constexpr std::size_t max_pending_head = 8192;

// The canned answer, its date rewritten in place when the second changes (the service's date is exact to the second).
class Answer {
public:
    Answer() {
        const std::string body = "pong" + std::string(59, '.') + "\n";
        text_ = "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\ndate: ";
        date_at_ = text_.size();
        text_ += std::string(date_length, ' ') + "\r\n\r\n" + body;
    }

    std::string_view current() {
        const std::time_t now = std::time(nullptr);
        if (now != dated_) {
            std::tm utc{};
            gmtime_r(&now, &utc);
            std::array<char, date_length + 1> date{};
            std::strftime(date.data(), date.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
            text_.replace(date_at_, date_length, date.data(), date_length);
            dated_ = now;
        }
        return text_;
    }

private:
    static constexpr std::size_t date_length = 29;  // "Sat, 02 Jan 2027 02:04:05 GMT"
    std::string text_;
    std::size_t date_at_ = 0;
    std::time_t dated_ = -1;
};

struct Connection {
    int socket;
    std::string pending;  // the start of a request head that has not ended yet
};

void close_connection(Connection* connection) {
    ::close(connection->socket);  // also leaves the epoll
    delete connection;
}

// Answers every head that ends in what was received; false when the connection is over.
bool serve_one_read(Connection* connection, Answer& answer, std::string& output) {
    std::array<char, 4096> input;
    const ssize_t received = ::recv(connection->socket, input.data(), input.size(), 0);
    if (received < 0) return errno == EAGAIN || errno == EINTR;
    if (received == 0) return false;
    connection->pending.append(input.data(), static_cast<std::size_t>(received));

    std::size_t requests = 0;
    std::size_t consumed = 0;
    for (std::size_t end; (end = connection->pending.find(head_end, consumed)) != std::string::npos;) {
        consumed = end + head_end.size();
        ++requests;
    }
    connection->pending.erase(0, consumed);
    if (connection->pending.size() > max_pending_head) return false;
    if (requests == 0) return true;

    output.clear();
    const std::string_view text = answer.current();
    for (std::size_t i = 0; i < requests; ++i) output.append(text);
    // A few hundred bytes into an empty socket buffer: a short send means a client that does not read, which this
    // bench's clients never are, so it ends the connection (the load generator then reports an error) rather than
    // queue output.
    const ssize_t sent = ::send(connection->socket, output.data(), output.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(output.size());
}

[[noreturn]] void run_worker(int epoll) {
    Answer answer;
    std::string output;
    std::array<epoll_event, 64> events;
    for (;;) {
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("epoll_wait");
        }
        for (int i = 0; i < ready; ++i) {
            auto* connection = static_cast<Connection*>(events[i].data.ptr);
            if (!serve_one_read(connection, answer, output)) close_connection(connection);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: quorvan-bench-floor PORT [THREADS]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(number_from(argv[1], 1, 65535, "PORT"));
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    const auto thread_count = argc == 3 ? static_cast<unsigned>(number_from(argv[2], 1, 1024, "THREADS"))
                                        : std::min(processors, quorvan::Limits{}.max_worker_threads);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener, SOMAXCONN) != 0) fail("listen");

    std::vector<int> epolls;
    for (unsigned i = 0; i < thread_count; ++i) {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) fail("epoll_create1");
        epolls.push_back(epoll);
        std::thread(run_worker, epoll).detach();
    }

    for (std::size_t next = 0;; next = (next + 1) % epolls.size()) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail("accept4");
        }
        if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail("TCP_NODELAY");
        auto connection = std::make_unique<Connection>(Connection{socket, {}});
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.ptr = connection.get();
        // epoll_ctl may be called while the worker waits on the same epoll: the worker sees the connection next wait.
        if (::epoll_ctl(epolls[next], EPOLL_CTL_ADD, socket, &interest) != 0) fail("epoll_ctl");
        connection.release();
    }
}
