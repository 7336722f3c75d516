#include "hub/http/listener.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "hub/api/request_handling.hpp"
#include "hub/fatal_error.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadline_timer.hpp"
#include "hub/http/limits.hpp"
#include "hub/service_events.hpp"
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

// As many connections as the descriptor limit allows, after a reserve for what a start opens (the file, its
// sealed copy, the pipe, the child) and for the service's own descriptors.
std::size_t connection_capacity(const Limits& limits) {
    const std::size_t descriptors = os::raise_descriptor_limit();
    if (descriptors == 0) return limits.max_connections;
    if (descriptors <= 2 * limits.descriptor_reserve) return std::min(limits.max_connections, descriptors / 4);
    return std::min(limits.max_connections, descriptors - limits.descriptor_reserve);
}

}  // namespace

class ControlListener::Acceptor {
public:
    Acceptor(Runtime& runtime, const Limits& limits, std::uint16_t port)
        : acceptor_(accepting_), runtime_(runtime), retry_timer_(accepting_), limits_(limits), port_(port) {}

    int bind() {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(ControlEndpoint::address), port_);
        error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (error) return error.value();
        if (const std::error_code code = os::prepare_listening_socket(acceptor_.native_handle()))
            return close_after(code.value());
        acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(ControlEndpoint::listen_backlog, error);
        if (!error) acceptor_.non_blocking(true, error);
        if (!error) acceptor_.local_endpoint(error);
        return error ? close_after(error.value()) : 0;
    }

    int adopt(os::NativeSocket socket) {
        error_code error;
        acceptor_.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(socket), error);
        if (error) return error.value();
        if (const std::error_code code = os::make_non_inheritable(socket)) return close_after(code.value());
        acceptor_.non_blocking(true, error);
        return error ? close_after(error.value()) : 0;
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
        if (!connection_gate().enter_or_wait([this] { asio::post(accepting_, [this] { accept_next(); }); })) {
            acceptor_.async_wait(tcp::acceptor::wait_read, [](const error_code& error) {
                if (!error) connection_gate().client_waits();
            });
            return;
        }
        // A wait for a client at the cap is over: there is room for it now.
        error_code ignored;
        acceptor_.cancel(ignored);
        acceptor_.async_accept(runtime_.next_worker(), [this](const error_code& error, tcp::socket socket) {
            if (!error) {
                start_connection(std::move(socket));
                return accept_next();
            }
            connection_gate().leave();
            if (concerns_one_connection(error)) return accept_next();
            retry_timer_.expires_after(limits_.accept_retry_delay);
            retry_timer_.async_wait([this](const error_code&) { accept_next(); });
        });
    }

    // A failed step leaves nothing open, so the port is not held by a service that will not serve it.
    int close_after(int code) {
        error_code ignored;
        acceptor_.close(ignored);
        return code;
    }

    void start_connection(tcp::socket socket) {
        error_code error;
        socket.set_option(tcp::no_delay(true), error);
        if (error || os::make_non_inheritable(socket.native_handle())) return connection_gate().leave();
        // On the worker the socket belongs to, which runs everything of this connection from now on. The limits
        // outlive the acceptor, which serves until the process ends.
        asio::post(socket.get_executor(), [socket = std::move(socket), limits = &limits_]() mutable {
            serve_connection(std::move(socket), *limits);
        });
    }

    asio::io_context accepting_{1};
    tcp::acceptor acceptor_;
    Runtime& runtime_;
    asio::steady_timer retry_timer_;
    const Limits& limits_;
    const std::uint16_t port_;
};

ControlListener::ControlListener(Runtime& runtime, const Limits& limits, std::uint16_t port) {
    connection_gate().set_capacity(connection_capacity(limits));
    request_body_budget().set_capacity(limits.request_body_budget_bytes);
    start_supervision_threads(limits);
    DeadlineTimer::start_thread();
    start_event_writer();
    acceptor_ = std::make_unique<Acceptor>(runtime, limits, port);
}

ControlListener::~ControlListener() = default;

int ControlListener::bind() { return acceptor_->bind(); }

int ControlListener::adopt(os::NativeSocket socket) { return acceptor_->adopt(socket); }

std::uint16_t ControlListener::port() const { return acceptor_->port(); }

void ControlListener::serve() { acceptor_->serve(); }

std::string bind_failure_report(int code, std::uint16_t port) {
    return "error binding to " + std::string(ControlEndpoint::address) + ":" + std::to_string(port) +
           ": error creating server listener: " + os::error_description_with_code(os::system_error(code));
}

void serve_control_api(Runtime& runtime, const Limits& limits) {
    ControlListener listener(runtime, limits);
    if (const int code = listener.bind()) fatal_error(bind_failure_report(code));
    // Written by the event writer: a log that blocks never keeps the endpoint from serving.
    record_event_in_order(endpoint_event(EventKind::listening));
    listener.serve();
}

}  // namespace quorvan
