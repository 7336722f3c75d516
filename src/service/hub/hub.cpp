#include "hub/hub.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "hub/fatal_error.hpp"
#include "os/child_record.hpp"
#include "os/network.hpp"
#include "os/process_limits.hpp"

namespace quorvan {

std::size_t connection_capacity(const Limits& limits) {
    const std::size_t limit = os::raise_descriptor_limit();
    if (limit == 0) return limits.max_connections;
    // What the service's own threads and contexts hold already is not there for connections: a machine with many
    // processors has many workers, each with its reactor's descriptors.
    const std::size_t open = os::open_descriptor_count();
    const std::size_t descriptors = limit > open ? limit - open : 0;
    if (descriptors <= 2 * limits.descriptor_reserve) return std::min(limits.max_connections, descriptors / 4);
    return std::min(limits.max_connections, descriptors - limits.descriptor_reserve);
}

Hub::Hub(const Limits& chosen_limits, std::uint16_t port)
    : control(chosen_limits),
      connection_gate(connection_capacity(limits), slowness_rule(limits)),
      connection_services{limits,    connection_gate, body_budget,          answer_memory,
                          deadlines, control.api,     control.blocking_work},
      listener(runtime, connection_services, port) {
    // When a shared budget is spent, the gate chooses who gives way.
    body_budget.set_relief([this](std::size_t wanted) { connection_gate.relieve_body_budget(wanted); });
    answer_memory.set_relief([this] { connection_gate.relieve_answer_memory(); });
    deadlines.start_thread();
    // Before the host reports readiness, so that the log a client reads holds what the child wrote while no run did.
    control.supervisor.adopt_output_of_earlier_run();
}

SlownessRule slowness_rule(const Limits& limits) { return {limits.slow_grace, limits.least_bytes_per_second}; }

ServiceEvent endpoint_event(EventKind kind) {
    ServiceEvent event;
    event.kind = kind;
    event.address = std::string(ControlEndpoint::address) + ":" + std::to_string(ControlEndpoint::port);
    return event;
}

void serve_bound(Hub& hub) {
    hub.control.events.record_in_order(endpoint_event(EventKind::listening));
    if (std::string why = os::child_record_unavailable(); !why.empty()) {
        ServiceEvent unrecorded;
        unrecorded.kind = EventKind::child_not_recorded;
        unrecorded.error = std::move(why);
        hub.control.events.record_in_order(std::move(unrecorded));
    }
    hub.listener.serve();
}

void serve_control_api(Hub& hub) {
    if (const std::error_code code = hub.listener.bind()) fatal_error(bind_failure_report(code));
    serve_bound(hub);
}

}  // namespace quorvan
