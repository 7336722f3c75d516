// Launching and ending the child on Windows: the pinned file (in its protected folder, or the private copy) is
// launched by its own resolved name into a Job, with its standard error on a pipe, no handle but the standard ones
// inherited, and the image-load mitigations.

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "os/text.hpp"
#include "windows/child_job.hpp"
#include "windows/command_line.hpp"
#include "windows/file_names.hpp"
#include "windows/handle.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

// An inheritable duplicate of one of the service's standard handles, empty where the service has none (a service
// started by the control manager has none).
Result<OwnedHandle> duplicate_standard_handle(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return {};
    const HANDLE self = ::GetCurrentProcess();
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(self, own, self, &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {last_system_error()};
    return {{}, OwnedHandle(duplicate)};
}

// The image-load mitigations every child is created with: libraries only from the system's folder first (before its
// own folder), never from a share, never one a low-integrity process wrote.
constexpr DWORD64 image_load_mitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                                           PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                                           PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;

// Whether a refusal says that the system does not know the mitigation attribute or its flags: only then is the child
// launched without them.
bool mitigations_unknown(DWORD error) { return error == ERROR_NOT_SUPPORTED; }

// The attribute list of a launch: the only handles a child may inherit, and the image-load mitigations.
class LaunchAttributes {
public:
    // `handles` must outlive the list. ERROR_NOT_SUPPORTED from the mitigations leaves them out (`has_mitigations`).
    std::error_code create(HANDLE* handles, std::size_t count, bool with_mitigations) {
        SIZE_T size = 0;
        // Asks for the size only; this call fails by design with ERROR_INSUFFICIENT_BUFFER.
        ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        storage_.resize(size);
        const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 2, 0, &size)) return last_system_error();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return last_system_error();
        has_mitigations_ = with_mitigations;
        if (with_mitigations && !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY,
                                                             &mitigations_, sizeof mitigations_, nullptr, nullptr)) {
            if (!mitigations_unknown(::GetLastError())) return last_system_error();
            has_mitigations_ = false;
        }
        return {};
    }
    LaunchAttributes() = default;
    LaunchAttributes(const LaunchAttributes&) = delete;
    LaunchAttributes& operator=(const LaunchAttributes&) = delete;
    ~LaunchAttributes() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    bool has_mitigations() const { return has_mitigations_; }

private:
    std::vector<std::byte> storage_;  // operator new's alignment suits the list's pointers
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD64 mitigations_ = image_load_mitigations;  // the list points at it until it is deleted
    bool has_mitigations_ = false;
};

// Wine's process creation now and then loses the new process before it runs a line of its own: its loader finds
// part of the address space it needs taken ("failed to map the shared user data"), and CreateProcessW fails with
// ERROR_INTERNAL_ERROR, about once in 3,000 starts. Nothing ran and nothing is left, so the same launch is tried
// again, at most twice more; every other failure, and a third of these in a row, is the launch's answer.
bool create_process_retrying_early_deaths(const std::wstring& application, const std::wstring& command_line,
                                          STARTUPINFOEXW& startup, PROCESS_INFORMATION& created) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write to the command line; each attempt gets it as it was.
        std::wstring writable_command_line = command_line;
        if (::CreateProcessW(application.c_str(), writable_command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                             nullptr, &startup.StartupInfo, &created))
            return true;
        if (attempt == attempts || ::GetLastError() != ERROR_INTERNAL_ERROR) return false;
    }
}

}  // namespace

LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg) {
    // The hub refuses these first; here a NUL would silently cut the texts short.
    if (holds_nul(path) || holds_nul(arg)) return launch_failure(system_error(ERROR_INVALID_PARAMETER));
    // CreateProcessW opens the image by name again. The client's path could lead elsewhere by now (a junction or
    // link in one of its folders re-pointed since the digest), the pinned file's own resolved name cannot: it holds
    // no link, Windows renames no folder that holds an open file, and the pin keeps the file itself in place.
    // argv[0] stays the client's path.
    const Result<std::wstring> application = launch_name_of(to_handle(executable.handle()));
    if (application.error) return launch_failure(application.error);
    Result<std::wstring> command_line = strict_utf16(windows_command_line(path, arg));
    if (command_line.error) return launch_failure(command_line.error);

    // Every handle below is closed when this function returns, on success and failure alike; only the
    // reading end is released to the caller after a successful launch.
    OwnedHandle reader;
    OwnedHandle writer;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(reader.receive(), writer.receive(), &inheritable, 0)) return launch_failure(last_system_error());
    // The reading end stays with the service: a child holding it could read its own standard error.
    if (!::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0)) return launch_failure(last_system_error());

    const Result<OwnedHandle> input = duplicate_standard_handle(STD_INPUT_HANDLE);
    if (input.error) return launch_failure(input.error);
    const Result<OwnedHandle> output = duplicate_standard_handle(STD_OUTPUT_HANDLE);
    if (output.error) return launch_failure(output.error);

    // Inheritance is on for the standard handles; the explicit list keeps any other inheritable handle of the
    // process (made by a library, or by a launch on another thread) out of the child.
    std::array<HANDLE, 3> inherited{};
    std::size_t inherited_count = 0;
    for (const HANDLE handle : {input.value.get(), output.value.get(), writer.get()})
        if (handle != nullptr) inherited[inherited_count++] = handle;

    // Suspended until it is in the Job, so that nothing it starts can be outside it. A system that does not know the
    // mitigations at the creation itself gets the launch without them.
    PROCESS_INFORMATION created{};
    for (bool with_mitigations = true;; with_mitigations = false) {
        LaunchAttributes attributes;
        if (const std::error_code error = attributes.create(inherited.data(), inherited_count, with_mitigations))
            return launch_failure(error);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.value.get();
        startup.StartupInfo.hStdOutput = output.value.get();
        startup.StartupInfo.hStdError = writer.get();
        startup.lpAttributeList = attributes.get();
        if (create_process_retrying_early_deaths(application.value, command_line.value, startup, created)) break;
        if (!attributes.has_mitigations() || !mitigations_unknown(::GetLastError()))
            return launch_failure(last_system_error());
    }
    OwnedHandle process(created.hProcess);
    OwnedHandle thread(created.hThread);
    // The Job holds the child and everything it starts, so that ending the child ends them too, also from a later
    // run (it is named after the child). It is made without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: the service's own
    // stop (and its end) leaves the child running.
    Result<OwnedHandle> job = create_child_job(process.get());
    if (job.error || !::AssignProcessToJobObject(job.value.get(), process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::error_code error = job.error ? job.error : last_system_error();
        // It never ran a line of its own: the launch fails and leaves no child.
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return launch_failure(error);
    }

    LaunchedChild result;
    result.child.process = to_native(process.release());
    result.child.thread = to_native(thread.release());
    result.child.group = to_native(job.value.release());
    result.process_id = created.dwProcessId;
    result.stderr_reader = to_native(reader.release());
    return result;
}

std::string signal_name(std::uint32_t) { return {}; }

bool terminate_child(const ChildProcess& child) {
    // no_handle is also the value of the current-process pseudo-handle: never terminate that.
    if (child.process == no_handle) return false;
    const HANDLE process = to_handle(child.process);
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    // Everything in the child's Job, the child included; a Job whose processes have all ended is left as it is.
    if (child.group != no_handle) ::TerminateJobObject(to_handle(child.group), 1);
    // A process that has already ended refuses termination.
    ::TerminateProcess(process, 1);
    return running;
}

std::optional<ChildExit> wait_for_child_end(const ChildProcess& child, std::chrono::milliseconds patience) {
    if (child.process == no_handle) return ChildExit{};
    const HANDLE process = to_handle(child.process);
    const auto wait = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(patience.count(), 0, INFINITE - 1));
    if (::WaitForSingleObject(process, wait) != WAIT_OBJECT_0) return std::nullopt;
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process, &exit_code);
    return ChildExit{false, exit_code};
}

// The process object lives as long as a handle names it; nothing else is kept.
void collect_child(const ChildProcess&) {}

void terminate_and_wait(const ChildProcess& child) {
    if (child.process == no_handle) return;
    terminate_child(child);
    ::WaitForSingleObject(to_handle(child.process), INFINITE);
}

void close_child(const ChildProcess& child) {
    close_handle(child.process);
    close_handle(child.thread);
    close_handle(child.group);
}

void lower_current_thread_priority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace quorvan::os
