// The service host under systemd: a Type=notify service whose stop control is SIGTERM (or SIGINT).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "hub/fatal_error.hpp"
#include "hub/hub.hpp"
#include "linux/systemd_protocol.hpp"
#include "os/network.hpp"
#include "os/process_limits.hpp"
#include "os/system_error.hpp"
#include "service_host.hpp"

namespace quorvan {

namespace {

// How long readiness waits for room in the service manager's queue; past it the start fails as if the manager could
// not be reached. Every other report to the manager waits not at all.
constexpr std::chrono::milliseconds readiness_patience{5000};

// Signals the kernel raises for a fault of the faulting thread; blocking them would hide real crashes.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

sigset_t controllable_signals() {
    sigset_t set;
    sigfillset(&set);
    for (const int fault : fault_signals) sigdelset(&set, fault);
    return set;
}

// Opens /dev/null on each of the standard descriptors the service was started without, before anything else is
// opened: a new descriptor takes the lowest free number, so the first ones the service makes (an io_uring ring, an
// eventfd, a socket) would otherwise sit there, and the child, which gets standard input and output as they are,
// would read or write the service's own.
void fill_closed_standard_descriptors() {
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
        // Every lower one is open by now, so the open takes this number.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != standard)
            fatal_error(start_failure_report("opening /dev/null for standard descriptor " + std::to_string(standard),
                                             os::error_description_with_code(os::last_system_error())));
    }
}

// The listening socket a socket unit passed (socket activation), or -1 to bind as usual. Only exactly one
// listening TCP socket on 127.0.0.1:47890 is taken: a socket on another address (0.0.0.0, say) would open the
// service beyond this machine. Unsets LISTEN_*, so nothing started later reads them; runs before any thread.
int passed_listener() {
    if (systemd::take_passed_sockets() != 1) return -1;
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(ControlEndpoint::port);
    if (::inet_pton(AF_INET, std::string(ControlEndpoint::address).c_str(), &endpoint.sin_addr) != 1)
        fatal_error("fatal error: the control endpoint's address is not an IPv4 address");
    return systemd::is_listening_on(systemd::first_passed_socket, endpoint) ? systemd::first_passed_socket : -1;
}

// The hub, made before any other thread, so that the stop control finds it. Any failure before readiness ends the
// process with status 1 and a line on standard error: the service manager sees the start fail instead of a service
// that never serves, or serves unannounced.
Hub& make_hub() {
    try {
        return *new Hub(Limits{});
    } catch (const std::exception& e) {
        fatal_error(start_failure_report("setting up the service", e.what()));
    }
}

// Binds the endpoint (or takes the passed one), reports readiness with where it listens, then serves.
void service_entry(Hub& hub, int passed) {
    ControlListener& listener = hub.listener;
    if (passed >= 0) {
        if (const std::error_code code = listener.adopt(static_cast<os::NativeSocket>(passed)))
            fatal_error(start_failure_report("taking the socket passed by the service manager",
                                             os::error_description_with_code(code)));
    } else if (const std::error_code code = listener.bind()) {
        fatal_error(bind_failure_report(code));
    }
    const std::string ready = "READY=1\nSTATUS=Listening on " + std::string(ControlEndpoint::address) + ":" +
                              std::to_string(ControlEndpoint::port);
    if (const std::error_code error = systemd::notify(ready, readiness_patience))
        fatal_error(start_failure_report("reporting readiness to the service manager",
                                         error == std::errc::destination_address_required
                                             ? std::string("NOTIFY_SOCKET is not set")
                                             : os::error_description_with_code(error)));
    serve_bound(hub);
}

}  // namespace

int run_service_program() {
    fill_closed_standard_descriptors();
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
        // Written here rather than through fatal_error: started from a shell, the service has no log to report to.
        const std::string line = start_failure_report("connecting to a service manager",
                                                      "NOTIFY_SOCKET is not set (run quorvan-helper as a systemd "
                                                      "Type=notify service)") +
                                 "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    os::bound_heap_address_space();
    // Every thread created from here on inherits the mask, so the controls arrive only at sigwait below.
    const sigset_t signals = controllable_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const int passed = passed_listener();
    Hub& hub = make_hub();
    std::thread(service_entry, std::ref(hub), passed).detach();

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        // The stop control ends the process at once: nothing is wound down, a launched child keeps running.
        // The journal and the manager are told first, each within a bound (a journal or a manager that does not
        // read must not hold up the stop); the manager would see the end anyway, so a failed report changes nothing.
        if (signal == SIGTERM || signal == SIGINT) {
            // First, so that the next instance can bind even if a thread the kernel keeps holds this process.
            hub.listener.close();
            // The child runs on: what this run read of its standard error goes back to its keeper, for the next run.
            hub.control.supervisor.hand_back_output();
            hub.control.events.record_final(endpoint_event(EventKind::stopped), final_event_patience);
            systemd::notify("STOPPING=1");
            ::_exit(0);
        }
    }
}

}  // namespace quorvan
