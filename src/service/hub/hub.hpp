#pragma once

// The composition root: everything the service holds for the life of its process, made once by its host, in the
// order below, and handed to what uses it by reference. Nothing else in the hub that changes is process-wide but
// fatal_error's last step and the buffer each HTTP thread drains lingering connections into (docs/architecture.md).

#include <cstdint>

#include "hub/api/control_plane.hpp"
#include "hub/http/admission.hpp"
#include "hub/http/connections.hpp"
#include "hub/http/deadlines.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/listener.hpp"
#include "hub/http/runtime.hpp"

namespace quorvan {

class Hub {
public:
    // Makes the threads the service keeps (event writer, supervision, deadlines, workers) and the listener, unbound.
    // The service's hosts take the service's limits and the fixed port; the test host lowers limits and may ask for
    // another port (0: one the system picks). Throws what a failed thread or allocation throws.
    explicit Hub(const Limits& chosen_limits, std::uint16_t port = ControlEndpoint::port);
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    // A hub lives until its process ends (its threads use it to the last moment), so it is made with new and never
    // destroyed.
    ~Hub() = delete;

    ControlPlane control;
    const Limits& limits = control.limits;
    MemoryBudget body_budget{limits.request_body_budget_bytes};
    AnswerMemory answer_memory{limits.unsent_answer_budget_bytes};
    Deadlines deadlines;
    Runtime runtime{limits.max_worker_threads};
    // Sized once every thread and context above holds its descriptors.
    ConnectionGate connection_gate;
    const ConnectionServices connection_services;
    ControlListener listener;
};

// The cap on open connections for `limits`: max_connections, or fewer when the descriptor limit (raised as far as it
// goes), less what the process holds already, leaves less after a reserve for what a start opens (the file, its
// sealed copy, the pipe, the child).
std::size_t connection_capacity(const Limits& limits);
// When a connection counts as slow, for the gate.
SlownessRule slowness_rule(const Limits& limits);

// The listening or stopped event, naming the control endpoint.
ServiceEvent endpoint_event(EventKind kind);

// What every host does last, once its endpoint is bound and its service manager told: queues the events of a service
// that has begun to serve (listening and, when the service has no place for its child's record, why), which the event
// writer writes, so that a log that blocks never keeps the endpoint from serving; then serves.
[[noreturn]] void serve_bound(Hub& hub);

// Binds the fixed port and serves, for a host with no service manager to tell; a failed bind is fatal.
[[noreturn]] void serve_control_api(Hub& hub);

}  // namespace quorvan
