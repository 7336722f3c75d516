// The names and sentences of the service's events, the same on every platform.

#include <string>

#include "os/event_log.hpp"

namespace quorvan {

std::string_view event_name(EventKind kind) {
    switch (kind) {
        case EventKind::listening: return "listening";
        case EventKind::stopped: return "stopped";
        case EventKind::child_launched: return "child_launched";
        case EventKind::start_refused: return "start_refused";
        case EventKind::launch_failed: return "launch_failed";
        case EventKind::events_suppressed: return "events_suppressed";
        case EventKind::fatal_error: return "fatal_error";
        case EventKind::child_not_recorded: return "child_not_recorded";
    }
    return "unknown";
}

std::string event_sentence(const ServiceEvent& event) {
    switch (event.kind) {
        case EventKind::listening: return "Listening on " + event.address;
        case EventKind::stopped: return "Stopped at the service manager's request; " + event.address + " is closed";
        case EventKind::child_launched:
            return "Launched " + event.path + " (pid " + std::to_string(event.process_id) + ")";
        case EventKind::start_refused:
            if (event.digest.empty())
                return "Refused to start " + event.path + ": the file was not read (" + event.error +
                       "); the allowed SHA-256 is " + event.allowed_digest;
            return "Refused to start " + event.path + ": its SHA-256 is " + event.digest + ", the allowed one is " +
                   event.allowed_digest;
        case EventKind::launch_failed: return "Launching " + event.path + " failed: " + event.error;
        case EventKind::events_suppressed: return std::to_string(event.count) + " events were suppressed";
        case EventKind::fatal_error: return "The service ends: " + event.error;
        case EventKind::child_not_recorded:
            return "The child is not recorded (" + event.error +
                   "): a child still running when the service ends is not ended by its next run";
    }
    return "Unknown event";
}

}  // namespace quorvan
