// The service host under systemd: a Type=notify service whose stop control is SIGTERM (or SIGINT).

#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "../service_host.hpp"
#include "control_api.hpp"
#include "runtime.hpp"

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

// Reports readiness to systemd, then serves the control API; returns only if setting up failed.
void service_task(Runtime& runtime) {
    if (sd_notify(0, "READY=1") <= 0) return;
    serve_control_api(runtime);
}

void service_entry() {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception&) {
        return;
    }
    service_task(*runtime);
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
        if (signal == SIGTERM || signal == SIGINT) ::_exit(0);
    }
}

}  // namespace quorvan
