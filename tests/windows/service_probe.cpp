// quorvan-service-probe: a small console program for the Windows end-to-end tests. It asks the service
// control manager what the tests need to see and prints one machine-readable line per answer
// (space-separated key=value pairs), so a shell script can check the fields.
//
//   probe control <service> <code>      ControlService; prints result, error and the returned SERVICE_STATUS
//   probe query <service>               QueryServiceStatusEx; prints result, error, state, pid, ...
//   probe wait-exit <pid> <timeout-ms>  opens the process (prints opened=...), waits for it to end and
//                                       prints its exit code
//   probe hold [<timeout-ms>]           waits until killed (or until the timeout), keeping Wine's prefix
//                                       and its services alive
//   probe short-path <path>             GetShortPathNameW; prints result, error and short= (the 8.3 form)
//
// Exit status: 0 when the call asked for succeeded, 1 when it failed (the line says why), 2 for bad usage.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_tool.hpp"

namespace {

using namespace quorvan::testing;

int usage() {
    std::fputs(
        "usage: quorvan-service-probe control <service> <code>\n"
        "       quorvan-service-probe query <service>\n"
        "       quorvan-service-probe wait-exit <pid> <timeout-ms>\n"
        "       quorvan-service-probe hold [<timeout-ms>]\n"
        "       quorvan-service-probe short-path <path>\n",
        stderr);
    return exit_usage;
}

std::string status_fields(const SERVICE_STATUS& status) {
    return field("type", status.dwServiceType) + field("state", status.dwCurrentState) +
           field("accepted", status.dwControlsAccepted) + field("win32_exit", status.dwWin32ExitCode) +
           field("specific_exit", status.dwServiceSpecificExitCode) + field("checkpoint", status.dwCheckPoint) +
           field("wait_hint", status.dwWaitHint);
}

// The access right that ControlService checks for each control code.
DWORD access_for_control(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP: return SERVICE_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
        default: return code >= 128 && code <= 255 ? SERVICE_USER_DEFINED_CONTROL : SERVICE_ALL_ACCESS;
    }
}

// Handles of the service control manager, closed on every path.
struct CloseServiceHandle {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ScHandle = quorvan::testing::ClosedOnExit<SC_HANDLE, CloseServiceHandle>;

// Opens the service with the given rights; on failure prints the line for the failed step and returns null.
SC_HANDLE open_service(const ScHandle& manager, const wchar_t* name, DWORD access) {
    if (manager.get() == nullptr) {
        print_line("result=0" + field("error", ::GetLastError()) + " step=OpenSCManagerW");
        return nullptr;
    }
    const SC_HANDLE service = ::OpenServiceW(manager.get(), name, access);
    if (service == nullptr) print_line("result=0" + field("error", ::GetLastError()) + " step=OpenServiceW");
    return service;
}

// Service names come in as UTF-8 (plain ASCII in practice) and go to the platform as UTF-16.
bool to_utf16(const char* text, std::wstring& wide) {
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 1) return false;
    wide.assign(static_cast<std::size_t>(length), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), length) != length) return false;
    wide.pop_back();
    return true;
}

int control(const wchar_t* name, DWORD code) {
    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const ScHandle service(open_service(manager, name, access_for_control(code) | SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return exit_failure;
    SERVICE_STATUS status{};
    const BOOL succeeded = ::ControlService(service.get(), code, &status);
    const DWORD error = succeeded ? ERROR_SUCCESS : ::GetLastError();
    print_line("result=" + std::to_string(succeeded ? 1 : 0) + field("error", error) + " step=ControlService" +
               status_fields(status));
    return succeeded ? exit_success : exit_failure;
}

int query(const wchar_t* name) {
    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const ScHandle service(open_service(manager, name, SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return exit_failure;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const BOOL succeeded = ::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                                  reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    const DWORD error = succeeded ? ERROR_SUCCESS : ::GetLastError();
    SERVICE_STATUS plain{};
    plain.dwServiceType = status.dwServiceType;
    plain.dwCurrentState = status.dwCurrentState;
    plain.dwControlsAccepted = status.dwControlsAccepted;
    plain.dwWin32ExitCode = status.dwWin32ExitCode;
    plain.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
    plain.dwCheckPoint = status.dwCheckPoint;
    plain.dwWaitHint = status.dwWaitHint;
    print_line("result=" + std::to_string(succeeded ? 1 : 0) + field("error", error) + " step=QueryServiceStatusEx" +
               status_fields(plain) + field("pid", status.dwProcessId) + field("flags", status.dwServiceFlags));
    return succeeded ? exit_success : exit_failure;
}

// Prints "opened=1 pid=N" as soon as the process handle is held, so a caller can send the request that
// ends the process only once its exit code can no longer be missed.
int wait_exit(DWORD pid, DWORD timeout_ms) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        print_line("opened=0" + field("pid", pid) + field("error", ::GetLastError()));
        return exit_failure;
    }
    print_line("opened=1" + field("pid", pid));
    const DWORD waited = ::WaitForSingleObject(process, timeout_ms);
    int outcome = exit_failure;
    if (waited == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        if (::GetExitCodeProcess(process, &exit_code)) {
            print_line("result=1 error=0 wait=exited" + field("exit_code", exit_code));
            outcome = exit_success;
        } else {
            print_line("result=0" + field("error", ::GetLastError()) + " wait=exited step=GetExitCodeProcess");
        }
    } else if (waited == WAIT_TIMEOUT) {
        print_line("result=0" + field("error", WAIT_TIMEOUT) + " wait=timeout");
    } else {
        print_line("result=0" + field("error", ::GetLastError()) + " wait=failed");
    }
    ::CloseHandle(process);
    return outcome;
}

int hold(DWORD timeout_ms) {
    print_line("holding=1" + field("pid", ::GetCurrentProcessId()));
    ::Sleep(timeout_ms);
    print_line("holding=0 reason=timeout");
    return exit_success;
}

// The 8.3 form of a path, for starts that name a program by it. Paths in the tests are ASCII.
int short_path(const std::wstring& path) {
    std::wstring short_form(path.size() + 1, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length =
            ::GetShortPathNameW(path.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
        if (length == 0) {
            print_line("result=0" + field("error", ::GetLastError()));
            return exit_failure;
        }
        if (length < short_form.size()) {
            short_form.resize(length);
            print_line("result=1 error=0 short=" + std::string(short_form.begin(), short_form.end()));
            return exit_success;
        }
        short_form.assign(length, L'\0');
    }
    print_line("result=0" + field("error", ERROR_INSUFFICIENT_BUFFER));
    return exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
    // Plain "\n" line ends, whatever the C runtime's text mode would make of them.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    DWORD first = 0;
    DWORD second = 0;
    std::wstring service;
    if (command == "control" && argc == 4 && to_utf16(argv[2], service) && parse_dword(argv[3], first))
        return control(service.c_str(), first);
    if (command == "query" && argc == 3 && to_utf16(argv[2], service)) return query(service.c_str());
    if (command == "wait-exit" && argc == 4 && parse_dword(argv[2], first) && parse_dword(argv[3], second))
        return wait_exit(first, second);
    if (command == "hold" && argc == 2) return hold(INFINITE);
    if (command == "hold" && argc == 3 && parse_dword(argv[2], first)) return hold(first);
    std::wstring path;
    if (command == "short-path" && argc == 3 && to_utf16(argv[2], path)) return short_path(path);
    return usage();
}
