// The names and sentences of the service's events, the same on every platform: the one part of os/ that both
// platform folders share rather than implement (their event_log.cpp writes these texts).

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "os/event_log.hpp"
#include "os/supervision.hpp"

namespace quorvan {

namespace {

std::string child_named(const ServiceEvent& event) {
    return event.path + " (pid " + std::to_string(event.process_id) + ")";
}

// "signal 9 (SIGKILL)", or "exit code 3".
std::string end_status(const ServiceEvent& event) {
    if (!event.by_signal) return "exit code " + exit_code_text(event.exit_code);
    const std::string name = os::signal_name(static_cast<std::uint32_t>(event.exit_code));
    return "signal " + std::to_string(event.exit_code) + (name.empty() ? "" : " (" + name + ")");
}

// "exited with code 3", "was ended by signal 9 (SIGKILL)".
std::string how_it_ended(const ServiceEvent& event) {
    return event.by_signal ? "was ended by " + end_status(event)
                           : "exited with code " + exit_code_text(event.exit_code);
}

}  // namespace

std::string exit_code_text(std::uint64_t code) {
    std::string text = std::to_string(code);
    // Windows reports a crash as an NTSTATUS, which is known by its hexadecimal form.
    if (code > 255) {
        char hexadecimal[24];
        std::snprintf(hexadecimal, sizeof hexadecimal, " (0x%08" PRIX64 ")", code);
        text += hexadecimal;
    }
    return text;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto milliseconds = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(duration.count(), 0));
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, milliseconds / 1000, milliseconds % 1000);
    return text;
}

std::string_view event_name(EventKind kind) {
    switch (kind) {
        case EventKind::listening: return "listening";
        case EventKind::stopped: return "stopped";
        case EventKind::child_launched: return "child_launched";
        case EventKind::start_refused: return "start_refused";
        case EventKind::launch_failed: return "launch_failed";
        case EventKind::child_exited: return "child_exited";
        case EventKind::child_exited_early: return "child_exited_early";
        case EventKind::events_suppressed: return "events_suppressed";
        case EventKind::fatal_error: return "fatal_error";
        case EventKind::child_not_recorded: return "child_not_recorded";
        case EventKind::keeper_not_started: return "keeper_not_started";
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
        case EventKind::child_exited:
            if (event.ended_by_service)
                return child_named(event) + " was ended by the service after " + seconds_text(event.ran_for) +
                       " s, with " + end_status(event);
            return child_named(event) + " " + how_it_ended(event) + " after " + seconds_text(event.ran_for) + " s";
        case EventKind::child_exited_early:
            return child_named(event) + " " + how_it_ended(event) + " " + seconds_text(event.ran_for) +
                   " s after its launch: it did not keep running";
        case EventKind::events_suppressed: return std::to_string(event.count) + " events were suppressed";
        case EventKind::fatal_error: return "The service ends: " + event.error;
        case EventKind::child_not_recorded:
            return "The child is not recorded (" + event.error +
                   "): a child still running when the service ends is not ended by its next run";
        case EventKind::keeper_not_started:
            return "The keeper of " + child_named(event) + " could not be started (" + event.error +
                   "): once the service ends, nothing reads the child's standard error";
    }
    return "Unknown event";
}

}  // namespace quorvan
