// The Windows service host: the dispatcher connection, service_entry, service_task and control_handler.

#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../control_table.hpp"
#include "../os.hpp"
#include "../service_host.hpp"
#include "control_api.hpp"
#include "runtime.hpp"

namespace quorvan {

namespace {

static_assert(SERVICE_CONTROL_STOP == SERVICE_CONTROL_STOP_CODE);
static_assert(SERVICE_CONTROL_INTERROGATE == SERVICE_CONTROL_INTERROGATE_CODE);
static_assert(ERROR_CALL_NOT_IMPLEMENTED == ERROR_CALL_NOT_IMPLEMENTED_RESULT);

std::wstring service_name_utf16() { return std::wstring(ServiceName.begin(), ServiceName.end()); }

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    const ControlAnswer answer = answer_control(control);
    if (answer.ends_process) ::ExitProcess(0);
    return answer.result;
}

// Registers the handler, reports SERVICE_RUNNING once, then serves. A failed registration or report is
// dropped: the service control manager keeps its last known state.
void service_task(Runtime& runtime) {
    const std::wstring name = service_name_utf16();
    const SERVICE_STATUS_HANDLE status_handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
    if (status_handle == nullptr) return;
    SERVICE_STATUS running{};
    running.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    running.dwCurrentState = SERVICE_RUNNING;
    running.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    running.dwWin32ExitCode = NO_ERROR;
    if (!::SetServiceStatus(status_handle, &running)) return;
    serve_control_api(runtime);
}

void WINAPI service_entry(DWORD argument_count, LPWSTR* arguments) {
    // Start parameters are accepted and have no effect.
    const std::vector<std::wstring> ignored_arguments(arguments, arguments + argument_count);
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception&) {
        return;
    }
    service_task(*runtime);
}

}  // namespace

int run_service_program() {
    std::wstring name = service_name_utf16();
    const SERVICE_TABLE_ENTRYW dispatch_table[] = {{name.data(), service_entry}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(dispatch_table)) return 0;
    const int code = static_cast<int>(::GetLastError());
    const std::string line = "Error: connecting to the service control manager failed: " + os::error_description(code) +
                             " (os error " + std::to_string(code) + ", uncategorized)\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}

}  // namespace quorvan
