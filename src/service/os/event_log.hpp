#pragma once

// The service's own events in the platform's log (the Windows Event Log, the systemd journal). The hub decides
// what is written; each platform folder implements write_event.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvan {

enum class EventKind {
    listening,           // address
    stopped,             //
    child_launched,      // path, process_id
    start_refused,       // path, digest (empty when the file was not read), allowed_digest; error: why it was not read
    launch_failed,       // path, error
    events_suppressed,   // count
    fatal_error,         // error: the line written to standard error
    child_not_recorded,  // error: why the service has no place for its child's record
};

struct ServiceEvent {
    EventKind kind = EventKind::stopped;
    std::string path;
    std::string digest;
    std::string allowed_digest;
    std::string error;
    std::string address;
    std::uint64_t process_id = 0;
    std::uint64_t count = 0;
};

// The event's name as the journal's QUORVAN_EVENT field shows it, e.g. "child_launched".
std::string_view event_name(EventKind kind);

// One readable sentence for the event, e.g. "Launched /opt/x (pid 42)".
std::string event_sentence(const ServiceEvent& event);

}  // namespace quorvan

namespace quorvan::os {

// Writes one event to the platform's log and returns once it is handed over. Returns why the log did not take it
// (empty when it did); a log that cannot be reached, or that has no room at once (a journal that does not read its
// socket), loses the event and the service goes on.
std::error_code write_event(const ServiceEvent& event);

}  // namespace quorvan::os
