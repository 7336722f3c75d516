// Finding a process again on Windows: a process handle keeps its id from being given to another process while it
// is open, and the creation time tells the recorded process from a later one that was given the same id.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "os/child_record.hpp"
#include "os/system_error.hpp"
#include "windows/child_job.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

namespace {

std::optional<std::uint64_t> creation_time_of(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

Result<ProcessIdentity> identity_of_child(const LaunchedChild& launched) {
    if (launched.child.process == no_handle || launched.process_id == 0) return {system_error(ERROR_INVALID_HANDLE)};
    const auto created = creation_time_of(to_handle(launched.child.process));
    if (!created) return {last_system_error()};
    return {{}, ProcessIdentity{launched.process_id, *created}};
}

NativeHandle open_same_process(const ProcessIdentity& identity) {
    if (identity.process_id == 0 || identity.process_id > MAXDWORD) return no_handle;
    const auto id = static_cast<DWORD>(identity.process_id);
    if (id == ::GetCurrentProcessId()) return no_handle;
    // Opened first: from here on the id cannot be given to another process, so the time compared is this one's.
    // PROCESS_QUERY_INFORMATION too: Wine's IsProcessInJob, which tells the child's own Job, asks for it.
    const HANDLE process = ::OpenProcess(
        PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return no_handle;
    if (creation_time_of(process) != identity.start_time) {
        ::CloseHandle(process);
        return no_handle;
    }
    return to_native(process);
}

void terminate_adopted(NativeHandle process) {
    // no_handle is also the value of the current-process pseudo-handle: never terminate that.
    if (process == no_handle) return;
    // What it started is in its named Job, which outlived the run that made it.
    terminate_job_of(to_handle(process));
    // As for the service's own child: exit code 1, and a process that has already ended refuses it.
    ::TerminateProcess(to_handle(process), 1);
}

bool wait_for_adopted_end(NativeHandle process, std::chrono::milliseconds patience) {
    if (process == no_handle) return true;
    const auto wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(patience.count(), 0, INFINITE - 1));
    return ::WaitForSingleObject(to_handle(process), wait) == WAIT_OBJECT_0;
}

void terminate_adopted_and_wait(NativeHandle process) {
    if (process == no_handle) return;
    terminate_adopted(process);
    ::WaitForSingleObject(to_handle(process), INFINITE);
}

}  // namespace quorvan::os
