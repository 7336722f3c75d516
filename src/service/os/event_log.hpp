#pragma once

// The service's own events in the platform's log (the Windows Event Log, the systemd journal). The hub decides
// what is written; each platform folder implements write_event.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvan {

enum class EventKind {
    listening,       // address
    stopped,         //
    child_launched,  // path, process_id
    start_refused,   // path, digest (empty when the file was not read), allowed_digest; error: why it was not read
    launch_failed,   // path, error
    // A launched child's end: path, process_id, exit_code (or the signal, by_signal), ran_for, ended_by_service.
    child_exited,
    child_exited_early,  // the same, for a child that ended on its own within the early exit window of its launch
    events_suppressed,   // count
    fatal_error,         // error: the line written to standard error
    child_not_recorded,  // error: why the service has no place for its child's record
    keeper_not_started,  // path, process_id of the launched child; error: why its keeper could not be started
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
    std::uint64_t exit_code = 0;  // its exit status, or the number of the signal that ended it when by_signal
    bool by_signal = false;
    bool ended_by_service = false;
    std::chrono::milliseconds ran_for{0};
};

// The event's name as the journal's QUORVAN_EVENT field shows it, e.g. "child_launched".
std::string_view event_name(EventKind kind);

// One readable sentence for the event, e.g. "Launched /opt/x (pid 42)".
std::string event_sentence(const ServiceEvent& event);

// Parts of a child's end as its sentence shows them: the exit code ("3", "3221225477 (0xC0000005)") and how long
// it ran, in seconds ("12.345").
std::string exit_code_text(std::uint64_t code);
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace quorvan

namespace quorvan::os {

// Writes one event to the platform's log and returns once it is handed over. Returns why the log did not take it
// (empty when it did); a log that cannot be reached, or that has no room at once (a journal that does not read its
// socket), loses the event and the service goes on.
std::error_code write_event(const ServiceEvent& event);

}  // namespace quorvan::os
