#pragma once

// The HTTP layer (hub/http/). It owns the listening socket and the accept loop, both protocols' connections
// (HTTP/1.x in http1_connection.cpp; HTTP/2 with prior knowledge, through nghttp2, in http2_connection.cpp and
// http2_session.cpp) and what they share: the transport (socket, deadline, bounded output, lingering close),
// admission (the connection cap, the body budget and the unsent answers' bound), the request head, the reply, the
// date header, the limits and the runtime of worker threads. For every request it calls the API layer's request
// handling (hub/api/request_handling.hpp); beyond that it may call only the service's events and fatal errors (hub/),
// the supervision bounds its limits carry (hub/supervision/supervision_limits.hpp, the log line's in
// output_capture.hpp), and the platform's socket rules (os/network.hpp), text cuts (os/text.hpp), error texts
// (os/system_error.hpp), and the I/O models' sockets and workers (os/stream_socket.hpp) and completion loop
// (os/completion_io.hpp). It never opens a file or touches a process.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "hub/http/connections.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/runtime.hpp"
#include "os/network.hpp"

namespace quorvan {

// The control endpoint in two steps, so that a host reports readiness only once clients can connect: bind()
// opens 127.0.0.1:47890 and listens (clients that connect then wait in the listen backlog), serve() accepts
// and serves until the process ends. Accepting runs on the thread that calls serve(), connections on the
// runtime's workers. There is no shutdown signal.
class ControlListener {
public:
    // Accepted connections go to the runtime's workers in turn, each with `services` (the hub's, which outlive the
    // listener). The service's hosts take the fixed port; only the test host asks for another (0: one the system
    // picks), so its tests can run beside a service on 47890.
    ControlListener(Runtime& runtime, const ConnectionServices& services, std::uint16_t port = ControlEndpoint::port);
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    // Opens, binds and listens. Returns no error, or the system error of the step that failed.
    std::error_code bind();
    // Takes over a socket that already listens on 127.0.0.1:47890 (one passed by the service manager), with the
    // rules of a bound one: non-blocking and not inherited by children. Returns no error, or the system error; a
    // socket that could not be taken at all stays the caller's.
    std::error_code adopt(os::NativeSocket socket);
    // The port it listens on, once bound.
    std::uint16_t port() const;
    // Serves a bound endpoint; never returns.
    [[noreturn]] void serve();
    // From any thread, when the service stops: closes the listening socket so that the port is free at once, even
    // if the process cannot finish ending (a thread the kernel keeps holds every descriptor). Nothing is accepted
    // after it.
    void close();

private:
    class Acceptor;
    std::unique_ptr<Acceptor> acceptor_;
};

// The line a failed bind is reported with: "Error: binding to 127.0.0.1:47890 failed: <the system's message> (os
// error <code>)".
std::string bind_failure_report(const std::error_code& error, std::uint16_t port = ControlEndpoint::port);

}  // namespace quorvan
