#include "hub/http/listener.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "hub/fatal_error.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/limits.hpp"
#include "os/network.hpp"
#include "os/system_error.hpp"

namespace quorvan {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Failures that concern only the connection being accepted; any other failure (out of descriptors, say)
// would repeat at once, so the acceptor rests first.
bool concerns_one_connection(const error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::connection_refused;
}

}  // namespace

class ControlListener::Acceptor {
public:
    Acceptor(Runtime& runtime, const ConnectionServices& services, std::uint16_t port)
        : acceptor_(accepting_),
          runtime_(runtime),
          retry_timer_(accepting_),
          room_timer_(accepting_),
          services_(services),
          port_(port) {}

    std::error_code bind() {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(ControlEndpoint::address), port_);
        error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (error) return os::system_error(error.value());
        if (const std::error_code code = os::prepare_listening_socket(acceptor_.native_handle()))
            return close_after(code);
        acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(ControlEndpoint::listen_backlog, error);
        if (!error) acceptor_.non_blocking(true, error);
        if (!error) acceptor_.local_endpoint(error);
        if (error) return close_after(os::system_error(error.value()));
        listening_.store(static_cast<os::NativeSocket>(acceptor_.native_handle()));
        return {};
    }

    std::error_code adopt(os::NativeSocket socket) {
        error_code error;
        acceptor_.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket), error);
        if (error) return os::system_error(error.value());
        if (const std::error_code code = os::make_non_inheritable(socket)) return close_after(code);
        acceptor_.non_blocking(true, error);
        if (error) return close_after(os::system_error(error.value()));
        listening_.store(socket);
        return {};
    }

    // The acceptor's own thread may be waiting on the socket: only the system's socket is released here, once.
    void close() {
        const os::NativeSocket socket = listening_.exchange(no_socket);
        if (socket != no_socket) os::release_listening_socket(socket);
    }

    std::uint16_t port() const {
        error_code error;
        const tcp::endpoint local = acceptor_.local_endpoint(error);
        return error ? 0 : local.port();
    }

    [[noreturn]] void serve() {
        accept_next();
        // At the connection cap nothing is pending here until a connection ends; the acceptor must not end with it.
        const auto keep_accepting = asio::make_work_guard(accepting_);
        accepting_.run();
        fatal_error("fatal error: the control endpoint stopped accepting");
    }

private:
    void accept_next() {
        // At the cap, further clients wait in the listen backlog until a connection ends, or until one that only
        // idles is closed for them.
        if (!services_.gate.enter_or_wait([this] { asio::post(accepting_, [this] { accept_next(); }); })) {
            acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& error) {
                if (!error) make_room_while_a_client_waits();
            });
            return;
        }
        // A wait for a client at the cap is over: there is room for it now.
        error_code ignored;
        acceptor_.cancel(ignored);
        room_timer_.cancel();
        ConnectionWorker& worker = runtime_.next_worker();
        // A readiness worker's sockets are made on its context; a completion worker takes the bare socket over.
        asio::io_context* const context = worker.accepting_context();
        acceptor_.async_accept(context ? *context : accepting_,
                               [this, &worker](const error_code& error, tcp::socket socket) {
                                   if (!error) {
                                       start_connection(worker, std::move(socket));
                                       return accept_next();
                                   }
                                   services_.gate.leave();
                                   if (concerns_one_connection(error)) return accept_next();
                                   retry_timer_.expires_after(services_.limits.accept_retry_delay);
                                   retry_timer_.async_wait([this](const error_code&) { accept_next(); });
                               });
    }

    // Connections that are not slow yet, only within their grace, may be once it has passed: the gate is asked
    // again until room is made, so that a client never waits for longer than about a grace at the cap.
    void make_room_while_a_client_waits() {
        services_.gate.client_waits();
        if (!services_.gate.waiting()) return;
        room_timer_.expires_after(services_.limits.slow_grace / 4);
        room_timer_.async_wait([this](const error_code& error) {
            if (!error) make_room_while_a_client_waits();
        });
    }

    // A failed step leaves nothing open, so the port is not held by a service that will not serve it.
    std::error_code close_after(std::error_code code) {
        error_code ignored;
        acceptor_.close(ignored);
        return code;
    }

    void start_connection(ConnectionWorker& worker, tcp::socket socket) {
        error_code error;
        socket.set_option(tcp::no_delay(true), error);
        if (error || os::make_non_inheritable(socket.native_handle())) return services_.gate.leave();
        std::unique_ptr<StreamSocket> stream = worker.adopt(std::move(socket), error);
        if (!stream) return services_.gate.leave();
        // On the worker the socket belongs to, which runs everything of this connection from now on. The services
        // are the hub's, which lives until the process ends.
        asio::post(worker.executor(), [stream = std::move(stream), services = &services_]() mutable {
            serve_connection(std::move(stream), *services);
        });
    }

    static constexpr os::NativeSocket no_socket = ~os::NativeSocket{0};

    asio::io_context accepting_{1};
    tcp::acceptor acceptor_;
    std::atomic<os::NativeSocket> listening_{no_socket};  // once bound or adopted, until close()
    Runtime& runtime_;
    asio::steady_timer retry_timer_;
    asio::steady_timer room_timer_;
    const ConnectionServices& services_;
    const std::uint16_t port_;
};

ControlListener::ControlListener(Runtime& runtime, const ConnectionServices& services, std::uint16_t port)
    : acceptor_(std::make_unique<Acceptor>(runtime, services, port)) {}

ControlListener::~ControlListener() = default;

std::error_code ControlListener::bind() { return acceptor_->bind(); }

std::error_code ControlListener::adopt(os::NativeSocket socket) { return acceptor_->adopt(socket); }

std::uint16_t ControlListener::port() const { return acceptor_->port(); }

void ControlListener::serve() { acceptor_->serve(); }

void ControlListener::close() { acceptor_->close(); }

std::string bind_failure_report(const std::error_code& error, std::uint16_t port) {
    return start_failure_report("binding to " + std::string(ControlEndpoint::address) + ":" + std::to_string(port),
                                os::error_description_with_code(error));
}

}  // namespace quorvan
