// quorvan-pipe-server: serves the kinds of file a client may name instead of a program, for the Windows
// end-to-end run. Prints one machine-readable line per event (space-separated key=value pairs).
//
//   pipe-server pipe <name> <hold-ms>      serves \\.\pipe\<name> and waits up to hold-ms for one client. When
//                                          one connects it tries to impersonate it and prints whether that
//                                          worked and at which level (0 anonymous, 1 identification,
//                                          2 impersonation, 3 delegation), then keeps the connection open
//                                          without writing until hold-ms have passed since it began
//   pipe-server mailslot <name> <hold-ms>  holds \\.\mailslot\<name> for hold-ms
//
// Exit status: 0 when a client connected (pipe) or the mailslot was held, 1 otherwise, 2 for bad usage.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "console_tool.hpp"

namespace {

using namespace quorvan::testing;

// Milliseconds left of `hold` since `began` (GetTickCount64 values).
DWORD remaining(ULONGLONG began, DWORD hold) {
    const ULONGLONG passed = ::GetTickCount64() - began;
    return passed >= hold ? 0 : static_cast<DWORD>(hold - passed);
}

// Impersonates the connected client and prints the outcome with the level of the token it got.
void try_impersonation(HANDLE pipe) {
    if (!::ImpersonateNamedPipeClient(pipe)) {
        print_line("impersonated=0" + field("error", ::GetLastError()));
        return;
    }
    std::string line = "impersonated=1";
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size))
            line += field("level", static_cast<unsigned long>(level));
        else
            line += " level=unknown" + field("error", ::GetLastError());
        ::CloseHandle(token);
    } else {
        line += " level=unknown" + field("error", ::GetLastError());
    }
    ::RevertToSelf();
    print_line(line);
}

int serve_pipe(const std::string& name, DWORD hold) {
    const ULONGLONG began = ::GetTickCount64();
    const std::string path = "\\\\.\\pipe\\" + name;
    const HANDLE pipe = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        print_line("listening=0" + field("error", ::GetLastError()));
        return exit_failure;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    print_line("listening=1 path=" + path);
    bool connected = false;
    if (::ConnectNamedPipe(pipe, &overlapped)) {
        connected = true;
    } else {
        switch (const DWORD error = ::GetLastError()) {
            // Connected before the call, or connected and already gone: a client opened the pipe either way.
            case ERROR_PIPE_CONNECTED:
            case ERROR_NO_DATA: connected = true; break;
            case ERROR_IO_PENDING:
                if (::WaitForSingleObject(overlapped.hEvent, remaining(began, hold)) == WAIT_OBJECT_0) {
                    DWORD unused = 0;
                    connected =
                        ::GetOverlappedResult(pipe, &overlapped, &unused, FALSE) || ::GetLastError() == ERROR_NO_DATA;
                } else {
                    ::CancelIo(pipe);
                    print_line("connected=0 reason=timeout");
                }
                break;
            default: print_line("connected=0" + field("error", error)); break;
        }
    }
    if (connected) {
        print_line("connected=1");
        try_impersonation(pipe);
        // A client that reads would wait here for the bytes that never come.
        ::Sleep(remaining(began, hold));
    }
    ::CloseHandle(overlapped.hEvent);
    ::CloseHandle(pipe);
    print_line("closed=1");
    return connected ? exit_success : exit_failure;
}

int hold_mailslot(const std::string& name, DWORD hold) {
    const std::string path = "\\\\.\\mailslot\\" + name;
    const HANDLE slot = ::CreateMailslotA(path.c_str(), 0, MAILSLOT_WAIT_FOREVER, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
        print_line("listening=0" + field("error", ::GetLastError()));
        return exit_failure;
    }
    print_line("listening=1 path=" + path);
    ::Sleep(hold);
    ::CloseHandle(slot);
    print_line("closed=1");
    return exit_success;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    DWORD hold = 0;
    if (argc == 4 && parse_dword(argv[3], hold)) {
        const std::string command = argv[1];
        if (command == "pipe") return serve_pipe(argv[2], hold);
        if (command == "mailslot") return hold_mailslot(argv[2], hold);
    }
    std::fputs(
        "usage: quorvan-pipe-server pipe <name> <hold-ms>\n"
        "       quorvan-pipe-server mailslot <name> <hold-ms>\n",
        stderr);
    return exit_usage;
}
