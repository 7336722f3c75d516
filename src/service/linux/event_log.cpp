// The service's events in the systemd journal, through its native protocol: one entry per
// event with a readable MESSAGE, a fixed MESSAGE_ID per kind of event and the event's fields, so that
// `journalctl -u quorvan-helper` reads as an audit trail and `journalctl MESSAGE_ID=...` picks one kind.

#include <syslog.h>

#include <string>
#include <vector>

#include "linux/systemd_protocol.hpp"
#include "os/event_log.hpp"

namespace quorvan::os {

namespace {

// Generated once; they never change, since saved queries and alerts name them.
std::string_view message_id(EventKind kind) {
    switch (kind) {
        case EventKind::listening: return "42622593983d4cb2851ac713f7695f22";
        case EventKind::stopped: return "c8f09b89ac8f4cb7bfa06577ebba4deb";
        case EventKind::child_launched: return "17bd88775bb84b0187f31fb764e50094";
        case EventKind::start_refused: return "598b28528c544d1a89d7939d9c0c4f73";
        case EventKind::launch_failed: return "b1d93f452bea46f08785c6604146e01a";
        case EventKind::child_exited: return "2d36d64f6b2b460ea56bde4733e28469";
        case EventKind::child_exited_early: return "6a553c7c74ae46b68e8f6a17acda8fbb";
        case EventKind::events_suppressed: return "f656de70000c41a9a5954e81b8e86f62";
        case EventKind::fatal_error: return "7d7771cab06f41a2a768b980be4363fc";
        case EventKind::child_not_recorded: return "b6f506996942410cb1378cdc3f003cc4";
        case EventKind::keeper_not_started: return "2859d8edae4d4c13ad6e9a490fd6e642";
    }
    return "";
}

int priority(EventKind kind) {
    switch (kind) {
        case EventKind::start_refused:
        case EventKind::launch_failed:
        case EventKind::child_exited_early:
        case EventKind::events_suppressed:
        case EventKind::child_not_recorded:
        case EventKind::keeper_not_started: return LOG_WARNING;
        case EventKind::fatal_error: return LOG_ERR;
        default: return LOG_INFO;
    }
}

}  // namespace

std::error_code write_event(const ServiceEvent& event) {
    std::vector<std::string> fields;
    fields.reserve(12);
    fields.push_back("MESSAGE=" + event_sentence(event));
    fields.push_back("PRIORITY=" + std::to_string(priority(event.kind)));
    fields.push_back("MESSAGE_ID=" + std::string(message_id(event.kind)));
    fields.push_back("SYSLOG_IDENTIFIER=quorvan-helper");
    fields.push_back("QUORVAN_EVENT=" + std::string(event_name(event.kind)));
    switch (event.kind) {
        case EventKind::listening:
        case EventKind::stopped: fields.push_back("QUORVAN_ADDRESS=" + event.address); break;
        case EventKind::child_launched:
            fields.push_back("QUORVAN_PATH=" + event.path);
            fields.push_back("QUORVAN_PID=" + std::to_string(event.process_id));
            break;
        case EventKind::start_refused:
            fields.push_back("QUORVAN_PATH=" + event.path);
            fields.push_back("QUORVAN_DIGEST=" + event.digest);
            fields.push_back("QUORVAN_ALLOWED_DIGEST=" + event.allowed_digest);
            if (event.digest.empty()) fields.push_back("QUORVAN_ERROR=" + event.error);
            break;
        case EventKind::launch_failed:
            fields.push_back("QUORVAN_PATH=" + event.path);
            fields.push_back("QUORVAN_ERROR=" + event.error);
            break;
        case EventKind::keeper_not_started:
            fields.push_back("QUORVAN_PATH=" + event.path);
            fields.push_back("QUORVAN_PID=" + std::to_string(event.process_id));
            fields.push_back("QUORVAN_ERROR=" + event.error);
            break;
        case EventKind::child_exited:
        case EventKind::child_exited_early:
            fields.push_back("QUORVAN_PATH=" + event.path);
            fields.push_back("QUORVAN_PID=" + std::to_string(event.process_id));
            fields.push_back((event.by_signal ? "QUORVAN_SIGNAL=" : "QUORVAN_EXIT_CODE=") +
                             std::to_string(event.exit_code));
            fields.push_back("QUORVAN_RAN_FOR_MS=" + std::to_string(event.ran_for.count()));
            fields.push_back(std::string("QUORVAN_ENDED_BY_SERVICE=") + (event.ended_by_service ? "yes" : "no"));
            break;
        case EventKind::events_suppressed: fields.push_back("QUORVAN_COUNT=" + std::to_string(event.count)); break;
        case EventKind::fatal_error:
        case EventKind::child_not_recorded: fields.push_back("QUORVAN_ERROR=" + event.error); break;
    }
    // Never waits: a journal that cannot be reached or does not read loses the event, and the service goes on.
    return systemd::send_to_journal(fields);
}

}  // namespace quorvan::os
