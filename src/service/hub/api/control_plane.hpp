#pragma once

#include "hub/api/request_handling.hpp"
#include "hub/http/limits.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"

namespace quorvan {

// The control API with everything behind it: the service's events, the child's log and its supervision, and the
// threads that run starts and stops. The hub holds one; a connection's tests and the fuzz target make one alone,
// with new and never destroyed, as the hub is, since its event writer is never ended.
struct ControlPlane {
    explicit ControlPlane(const Limits& chosen_limits) : limits(chosen_limits) {}
    ControlPlane(const ControlPlane&) = delete;
    ControlPlane& operator=(const ControlPlane&) = delete;

    const Limits limits;
    ServiceEvents events;
    LogBuffer log;
    Supervisor supervisor{log, events, limits.supervision()};
    BlockingWork blocking_work{limits};
    ControlApi api{supervisor, log, blocking_work};
};

}  // namespace quorvan
