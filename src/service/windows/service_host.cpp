// The Windows service host: the dispatcher connection, service_entry and control_handler.

#include <windows.h>
#include <winsock2.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hub/fatal_error.hpp"
#include "hub/hub.hpp"
#include "hub/supervision/child_record_store.hpp"
#include "os/network.hpp"
#include "os/system_error.hpp"
#include "service_host.hpp"
#include "windows/child_record_storage.hpp"
#include "windows/console_start.hpp"
#include "windows/control_table.hpp"
#include "windows/private_copy.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan {

namespace {

static_assert(SERVICE_CONTROL_STOP == SERVICE_CONTROL_STOP_CODE);
static_assert(SERVICE_CONTROL_INTERROGATE == SERVICE_CONTROL_INTERROGATE_CODE);
static_assert(ERROR_CALL_NOT_IMPLEMENTED == ERROR_CALL_NOT_IMPLEMENTED_RESULT);

// How long the control manager should wait between two start-pending reports; there is only one.
constexpr DWORD start_wait_hint_ms = 10000;
// The process's exit status after a start that failed, as on Linux.
constexpr UINT failed_start_exit_status = 1;

// Bounds the wait for the dispatcher to answer a stop.
constexpr ULONGLONG stop_answer_wait_ms = 2000;

// The service's own limits; the hub keeps a copy.
constexpr Limits service_limits{};
// Set once the hub is made: before it, there is no child to end and no event writer to tell of a stop.
std::atomic<Hub*> running_hub{nullptr};

// Set once, right after registration: the control handler runs on the dispatcher's thread and reports the stop
// with it.
std::atomic<SERVICE_STATUS_HANDLE> registered_status{nullptr};
// The thread that calls the dispatcher, and the one the stop handler ran on when it is another.
std::atomic<DWORD> main_thread_id{0};
std::atomic<HANDLE> dispatcher_thread{nullptr};
// The process's exit status once SERVICE_STOPPED is reported: 0 after a stop. The report lets the dispatcher
// return on the main thread, which then ends the process with it.
std::atomic<UINT> exit_status{0};

// What SERVICE_STOPPED carries after a start that failed; set only once a start fails.
std::atomic<bool> start_failed{false};
std::atomic<DWORD> failed_start_win32_exit{NO_ERROR};
std::atomic<DWORD> failed_start_specific_exit{0};

std::string error_text(DWORD code) { return os::error_description_with_code(os::system_error(static_cast<int>(code))); }

// Reports a state; returns NO_ERROR or why the report failed. Only a running service accepts a control (stop);
// a stopped one carries the error its start ended with.
DWORD report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = win32_exit;
    status.dwServiceSpecificExitCode = specific_exit;
    if (state == SERVICE_START_PENDING) {
        status.dwCheckPoint = 1;
        status.dwWaitHint = start_wait_hint_ms;
    }
    return ::SetServiceStatus(handle, &status) ? NO_ERROR : ::GetLastError();
}

// fatal_error's last step after a start that failed: SERVICE_STOPPED with the error for the control manager (sc query
// shows it). Without a status handle there is nothing to report to; the control manager then sees only the process
// end, as it does after a fatal error of a running service (which its failure actions restart).
void report_failed_start() {
    if (!start_failed.load()) return;
    exit_status.store(failed_start_exit_status);
    if (const SERVICE_STATUS_HANDLE handle = registered_status.load())
        report(handle, SERVICE_STOPPED, failed_start_win32_exit.load(), failed_start_specific_exit.load());
}

// Ends a start that failed through fatal_error: the line on standard error and in the Event Log, SERVICE_STOPPED
// with the error, exit status 1.
[[noreturn]] void end_failed_start(const std::string& line, DWORD win32_exit, DWORD specific_exit = 0) {
    failed_start_win32_exit.store(win32_exit);
    failed_start_specific_exit.store(specific_exit);
    start_failed.store(true);
    fatal_error(line);
}

// Stop reports SERVICE_STOPPED and answers; nothing is wound down. The report lets the dispatcher return, and the
// main thread then ends the process once the answer is out, so `sc stop` succeeds. Should the report fail, nothing
// would end the process but this handler, which then does so at once.
DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    const ControlAnswer answer = answer_control(control);
    if (answer.ends_child) {
        // As POST /stop, and answered once the child has ended or its wait is over (the system keeps it): the
        // installer that asked waits for the recorded child itself next, then stops the service and replaces or
        // removes the files the child ran from.
        try {
            if (Hub* const hub = running_hub.load()) hub->control.supervisor.handle_stop();
        } catch (...) {
            // Out of memory, say: the installer's record-based pass still ends the child.
        }
    }
    if (answer.ends_process) {
        if (::GetCurrentThreadId() != main_thread_id.load()) {
            HANDLE self = nullptr;
            if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS))
                dispatcher_thread.store(self);
        }
        // The port is free first, so that the next instance can bind even if a thread the system keeps holds this
        // process. Written by the event writer: an Event Log that does not answer holds up the stop for a bounded
        // time only.
        if (Hub* const hub = running_hub.load()) {
            hub->listener.close();
            // The child runs on: this run stops reading its standard error, for the keeper and the next run.
            hub->control.supervisor.hand_back_output();
            hub->control.events.record_final(endpoint_event(EventKind::stopped), final_event_patience);
        }
        const SERVICE_STATUS_HANDLE handle = registered_status.load();
        if (handle == nullptr || report(handle, SERVICE_STOPPED) != NO_ERROR) ::ExitProcess(0);
    }
    return answer.result;
}

// Windows runs the handler on the main thread, inside the dispatcher, which has answered the stop by the time it
// returns. Under Wine the dispatcher is a thread of its own that answers only after the handler returned, racing the
// main thread's exit (measured: a third of the stops then failed with ERROR_BROKEN_PIPE). Once it has answered it
// waits for the next control, and only then can that wait be cancelled: that is the sign the answer is out.
void wait_for_the_stop_answer() {
    const HANDLE dispatcher = dispatcher_thread.load();
    if (dispatcher == nullptr) return;
    const ULONGLONG deadline = ::GetTickCount64() + stop_answer_wait_ms;
    while (!::CancelSynchronousIo(dispatcher) && ::GetTickCount64() < deadline) ::Sleep(1);
}

// Registers the handler, reports a pending start, sets up and binds the endpoint, and reports SERVICE_RUNNING
// only once it listens; then serves. Every failure on the way ends the process with SERVICE_STOPPED and the error.
void WINAPI service_entry(DWORD argument_count, LPWSTR* arguments) {
    // Start parameters are accepted and have no effect.
    const std::vector<std::wstring> ignored_arguments(arguments, arguments + argument_count);
    const std::wstring name = os::lenient_utf16(ServiceName);
    set_before_exit(report_failed_start);
    const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
    if (handle == nullptr) {
        const DWORD code = ::GetLastError();
        end_failed_start(start_failure_report("registering the service control handler", error_text(code)), code);
    }
    registered_status.store(handle);
    // Running as the service: its child's record is its own.
    os::keep_child_record();
    if (const DWORD code = report(handle, SERVICE_START_PENDING))
        end_failed_start(start_failure_report("reporting the service status", error_text(code)), code);

    Hub* hub = nullptr;
    try {
        hub = new Hub(service_limits);
    } catch (const std::bad_alloc& e) {
        end_failed_start(start_failure_report("setting up the service", e.what()), ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception& e) {
        // No system error to name (a thread that could not be created, say): a service-specific one, the status.
        end_failed_start(start_failure_report("setting up the service", e.what()), ERROR_SERVICE_SPECIFIC_ERROR,
                         failed_start_exit_status);
    }
    running_hub.store(hub);
    if (const std::error_code code = hub->listener.bind())
        end_failed_start(bind_failure_report(code), static_cast<DWORD>(code.value()));
    if (const DWORD code = report(handle, SERVICE_RUNNING))
        end_failed_start(start_failure_report("reporting the service status", error_text(code)), code);
    serve_bound(*hub);
}

// The installer's verb `end-child`, run as the system before the service is stopped for an upgrade or a removal,
// and once more after: the running service is asked to end its child (control 128), as POST /stop does; then a child
// that the record still names is ended if it is that very process (the service was not running, or it launched one
// in between). Nothing else is ended: never a program by its name. The private copies of ended programs are
// removed. Returns the process's exit status: 0, or 1 when the
// service could not be asked for another reason than not running.
int end_child_for_installer() {
    int status = 0;
    const std::wstring name = os::lenient_utf16(ServiceName);
    if (const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        if (const SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_USER_DEFINED_CONTROL)) {
            SERVICE_STATUS reported{};
            if (::ControlService(service, SERVICE_CONTROL_END_CHILD_CODE, &reported)) {
                std::puts("the service ended its child");
            } else if (const DWORD code = ::GetLastError(); code != ERROR_SERVICE_NOT_ACTIVE) {
                std::printf("asking the service failed: %s\n", error_text(code).c_str());
                status = 1;
            }
            ::CloseServiceHandle(service);
        }
        ::CloseServiceHandle(manager);
    }
    // Running as the system, as the service does: the record is read, and removed once its child has ended.
    os::keep_child_record();
    ChildRecordStore().end_child_of_earlier_run();
    os::remove_ended_private_copies();
    std::puts("no child recorded by the service runs");
    std::fflush(stdout);
    return status;
}

// The program's arguments after its name, as the system parsed its UTF-16 command line.
std::vector<std::wstring> program_arguments() {
    int count = 0;
    LPWSTR* const arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) return {};
    std::vector<std::wstring> result(arguments + std::min(count, 1), arguments + count);
    ::LocalFree(arguments);
    return result;
}

}  // namespace

int run_service_program() {
    if (program_arguments() == std::vector<std::wstring>{L"end-child"}) return end_child_for_installer();
    std::wstring name = os::lenient_utf16(ServiceName);
    const SERVICE_TABLE_ENTRYW dispatch_table[] = {{name.data(), service_entry}, {nullptr, nullptr}};
    main_thread_id.store(::GetCurrentThreadId());
    // The dispatcher returns once SERVICE_STOPPED is reported; the process ends at once, nothing wound down.
    if (::StartServiceCtrlDispatcherW(dispatch_table)) {
        wait_for_the_stop_answer();
        ::ExitProcess(exit_status.load());
    }
    const int code = static_cast<int>(::GetLastError());
    const std::string line = console_start_error_line(
        static_cast<unsigned long>(code), os::error_description(os::system_error(code)), QUORVAN_PRODUCT_VERSION);
    std::fputs(line.c_str(), stderr);
    return 1;
}

}  // namespace quorvan
