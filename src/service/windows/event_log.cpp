// The service's events in the Windows Event Log, as the event source QuorvanHelperService. The messages are
// the executable's message table (service_events.mc); an event carries only its inserts.

#include <windows.h>

#include <string>
#include <vector>

#include "os/event_log.hpp"
#include "os/service_name.hpp"
#include "os/system_error.hpp"
#include "service_events.h"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

// Registered once, for the life of the process. No handle but the error when the source cannot be registered:
// events are then lost, the service goes on.
const Result<HANDLE>& event_source() {
    static const Result<HANDLE> source = [] {
        const std::wstring name(ServiceName.begin(), ServiceName.end());
        const HANDLE registered = ::RegisterEventSourceW(nullptr, name.c_str());
        return registered != nullptr ? Result<HANDLE>{{}, registered} : Result<HANDLE>{last_system_error(), nullptr};
    }();
    return source;
}

struct Message {
    DWORD id;
    WORD type;
    std::vector<std::string> inserts;
};

Message message_of(const ServiceEvent& event) {
    switch (event.kind) {
        case EventKind::listening: return {QUORVAN_MSG_LISTENING, EVENTLOG_INFORMATION_TYPE, {event.address}};
        case EventKind::stopped: return {QUORVAN_MSG_STOPPED, EVENTLOG_INFORMATION_TYPE, {event.address}};
        case EventKind::child_launched:
            return {
                QUORVAN_MSG_CHILD_LAUNCHED, EVENTLOG_INFORMATION_TYPE, {event.path, std::to_string(event.process_id)}};
        case EventKind::start_refused:
            if (event.digest.empty())
                return {QUORVAN_MSG_START_REFUSED_UNREAD,
                        EVENTLOG_WARNING_TYPE,
                        {event.path, event.error, event.allowed_digest}};
            return {QUORVAN_MSG_START_REFUSED, EVENTLOG_WARNING_TYPE, {event.path, event.digest, event.allowed_digest}};
        case EventKind::launch_failed:
            return {QUORVAN_MSG_LAUNCH_FAILED, EVENTLOG_WARNING_TYPE, {event.path, event.error}};
        case EventKind::child_exited:
            if (event.ended_by_service)
                return {QUORVAN_MSG_CHILD_ENDED,
                        EVENTLOG_INFORMATION_TYPE,
                        {event.path, std::to_string(event.process_id), seconds_text(event.ran_for),
                         exit_code_text(event.exit_code)}};
            return {QUORVAN_MSG_CHILD_EXITED,
                    EVENTLOG_INFORMATION_TYPE,
                    {event.path, std::to_string(event.process_id), exit_code_text(event.exit_code),
                     seconds_text(event.ran_for)}};
        case EventKind::child_exited_early:
            return {QUORVAN_MSG_CHILD_EXITED_EARLY,
                    EVENTLOG_WARNING_TYPE,
                    {event.path, std::to_string(event.process_id), exit_code_text(event.exit_code),
                     seconds_text(event.ran_for)}};
        case EventKind::events_suppressed:
            return {QUORVAN_MSG_EVENTS_SUPPRESSED, EVENTLOG_WARNING_TYPE, {std::to_string(event.count)}};
        case EventKind::fatal_error: return {QUORVAN_MSG_FATAL_ERROR, EVENTLOG_ERROR_TYPE, {event.error}};
        case EventKind::child_not_recorded:
            return {QUORVAN_MSG_CHILD_NOT_RECORDED, EVENTLOG_WARNING_TYPE, {event.error}};
        case EventKind::keeper_not_started:
            return {QUORVAN_MSG_KEEPER_NOT_STARTED,
                    EVENTLOG_WARNING_TYPE,
                    {event.path, std::to_string(event.process_id), event.error}};
    }
    return {QUORVAN_MSG_FATAL_ERROR, EVENTLOG_ERROR_TYPE, {event_sentence(event)}};
}

}  // namespace

std::error_code write_event(const ServiceEvent& event) {
    const Result<HANDLE>& source = event_source();
    if (source.error) return source.error;
    const Message message = message_of(event);
    std::vector<std::wstring> inserts;
    inserts.reserve(message.inserts.size());
    // A client's bytes that are not UTF-8 show as replacement characters rather than losing the event.
    for (const std::string& insert : message.inserts) inserts.push_back(lenient_utf16(insert));
    std::vector<LPCWSTR> pointers;
    for (const std::wstring& insert : inserts) pointers.push_back(insert.c_str());
    if (!::ReportEventW(source.value, message.type, 0, message.id, nullptr, static_cast<WORD>(pointers.size()), 0,
                        pointers.data(), nullptr))
        return last_system_error();
    return {};
}

}  // namespace quorvan::os
