// The service host under systemd: a Type=notify service whose stop control is SIGTERM (or SIGINT).

#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../os.hpp"
#include "../service_host.hpp"
#include "control_api.hpp"
#include "control_endpoint.hpp"
#include "fatal_error.hpp"
#include "runtime.hpp"
#include "service_events.hpp"

namespace quorvan {

namespace {

// Signals the kernel raises for a fault of the faulting thread; blocking them would hide real crashes.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

sigset_t controllable_signals() {
    sigset_t set;
    sigfillset(&set);
    for (const int fault : fault_signals) sigdelset(&set, fault);
    return set;
}

// Sets up, binds the endpoint, reports readiness with where it listens, then serves. Any failure before
// readiness ends the process with status 1 and a line on standard error: the service manager sees the start
// fail instead of a service that never serves, or serves unannounced.
void service_entry() {
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<ControlListener> listener;
    try {
        runtime = std::make_unique<Runtime>();
        listener = std::make_unique<ControlListener>(*runtime);
    } catch (const std::exception& e) {
        fatal_error(std::string("fatal error: setting up the service failed: ") + e.what());
    }
    if (const int code = listener->bind()) fatal_error(bind_failure_report(code));
    const std::string ready = "READY=1\nSTATUS=Listening on " + std::string(ControlEndpoint::address) + ":" +
                              std::to_string(ControlEndpoint::port);
    if (const int result = sd_notify(0, ready.c_str()); result <= 0) {
        const int code = result < 0 ? -result : 0;
        fatal_error("error reporting readiness to the service manager: " +
                    (code != 0 ? os::error_description(code) + " (os error " + std::to_string(code) + ")"
                               : std::string("NOTIFY_SOCKET is not set")));
    }
    record_event_now(endpoint_event(EventKind::listening));
    listener->serve();
}

}  // namespace

int run_service_program() {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
        std::fputs(
            "Error: no connection to a service manager: NOTIFY_SOCKET is not set "
            "(run quorvan-helper as a systemd Type=notify service)\n",
            stderr);
        return 1;
    }
    // Every thread created from here on inherits the mask, so the controls arrive only at sigwait below.
    const sigset_t signals = controllable_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::thread(service_entry).detach();

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        // The stop control ends the process at once: nothing is wound down, a launched child keeps running.
        // The manager is told first; it would see the end anyway, so a failed report changes nothing.
        if (signal == SIGTERM || signal == SIGINT) {
            record_event_now(endpoint_event(EventKind::stopped));
            sd_notify(0, "STOPPING=1");
            ::_exit(0);
        }
    }
}

}  // namespace quorvan
