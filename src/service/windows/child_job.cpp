#include "windows/child_job.hpp"

#include <sddl.h>

#include <string>

#include "os/service_name.hpp"
#include "windows/object_security.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

// Global\<service>-child-<pid>-<creation time>: the pid and creation time are the child's identity as its record
// keeps it, so the name cannot be known before the process exists.
std::wstring job_name(std::uint64_t process_id, std::uint64_t creation_time) {
    return L"Global\\" + lenient_utf16(ServiceName) + L"-child-" + std::to_wstring(process_id) + L"-" +
           std::to_wstring(creation_time);
}

Result<std::wstring> job_name_of(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {last_system_error()};
    const std::uint64_t creation = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return {{}, job_name(::GetProcessId(process), creation)};
}

}  // namespace

Result<OwnedHandle> create_child_job(HANDLE process) {
    const Result<std::wstring> name = job_name_of(process);
    if (name.error) return {name.error};
    const ServiceAccount& account = service_account();
    if (account.error) return {account.error};
    const std::wstring descriptor_text = L"D:P(A;;GA;;;SY)(A;;GA;;;" + account.text + L")";
    LocalMemory descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            descriptor_text.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.receive()),
            nullptr))
        return {last_system_error()};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    OwnedHandle job(::CreateJobObjectW(&attributes, name.value.c_str()));
    if (job.get() == nullptr) return {last_system_error()};
    // An existing Job is opened instead of made: it is someone else's, whatever it holds.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return {system_error(ERROR_ALREADY_EXISTS)};
    return {{}, std::move(job)};
}

void terminate_job_of(HANDLE process) {
    const Result<std::wstring> name = job_name_of(process);
    if (name.error) return;
    const OwnedHandle job(::OpenJobObjectW(JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY, FALSE, name.value.c_str()));
    if (job.get() == nullptr) return;
    // Only the Job that holds the recorded process (checked by its creation time already) is that child's.
    BOOL holds = FALSE;
    if (::IsProcessInJob(process, job.get(), &holds) && holds) ::TerminateJobObject(job.get(), 1);
}

bool process_in_job_of_child(const ProcessIdentity& child, HANDLE other) {
    const OwnedHandle job(
        ::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, job_name(child.process_id, child.start_time).c_str()));
    if (job.get() == nullptr) return false;
    BOOL holds = FALSE;
    return ::IsProcessInJob(other, job.get(), &holds) && holds;
}

}  // namespace quorvan::os
