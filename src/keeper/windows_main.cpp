// The keeper of one child's standard error on Windows (os/output_keeper.hpp says what the service does with it). The
// service starts one beside each child it launches, in the child's Job, with a duplicate of the pipe's reading end,
// so that the child's writes still have a reader once the service has ended: without one they fail (ERROR_NO_DATA),
// and a program that takes that as fatal ends. The keeper reads the pipe only while no run of the service does,
// holds the newest of it within kept_output_lines and kept_output_bytes, and hands the pipe and what it holds to
// the next run that connects to its channel, a named pipe. A run that ends while the child runs on gives it back there
// what it read (keeper_protocol::ReturnHeader), which it holds the same way. It ends when its child ends while a run
// reads the pipe; a child that ends while none does leaves what the keeper holds to the next run, for at most
// kept_after_child_end (the keeper ends at once when it holds nothing, or has no channel).
//
// One thread, one wait loop, no allocation after its start but the channel's name and security descriptor. It takes
// its handles from its command line (windows/keeper_protocol.hpp).

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hub/supervision/output_capture.hpp"
#include "keeper/held_output.hpp"
#include "keeper/returned_output.hpp"
#include "windows/keeper_protocol.hpp"

namespace {

namespace protocol = quorvan::os::keeper_protocol;

constexpr std::size_t read_size = quorvan::capture_read_size;
// What the keeper takes from the pipe before a hand-over, at most: a child that writes without a pause must not keep
// the run waiting (what it wrote since is in the pipe, which the run reads next).
constexpr std::size_t max_reads_before_handover = 64;

// The service starts the keeper without standard handles; a keeper started by hand reports here.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quorvan-output-keeper: %s: error %lu\n", what, ::GetLastError());
    std::_Exit(1);
}

// Closed when it goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

HANDLE handle_argument(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

std::uint64_t creation_time_of(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The user of a process's token, copied into `sid`; false when it cannot be read.
bool account_of(HANDLE process, std::array<BYTE, SECURITY_MAX_SID_SIZE>& sid) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    const Handle owned(token);
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) &&
           ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The channel: one instance, made first by the keeper (FILE_FLAG_FIRST_PIPE_INSTANCE, so that a pipe someone made
// before under this name is refused rather than joined), open only to the system and the keeper's own account, which
// is the service's. Empty when it cannot be made: the keeper then still reads the pipe, and keeps its output for
// nobody.
Handle open_channel(const std::wstring& name, const std::array<BYTE, SECURITY_MAX_SID_SIZE>& own_account) {
    LPWSTR account_text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<BYTE*>(own_account.data()), &account_text)) return {};
    const std::wstring descriptor_text = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(account_text) + L")";
    ::LocalFree(account_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return {};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    Handle channel(::CreateNamedPipeW(name.c_str(),
                                      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      protocol::channel_buffer_bytes, protocol::channel_buffer_bytes, 0, &attributes));
    ::LocalFree(descriptor);
    return Handle(channel.release());
}

// Waits for an overlapped call on `file` until `deadline` (GetTickCount64); cancels it when the time is up. The
// bytes it moved, or false.
bool finish_overlapped(HANDLE file, OVERLAPPED& overlapped, ULONGLONG deadline, DWORD& moved) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (::WaitForSingleObject(overlapped.hEvent, left) != WAIT_OBJECT_0) ::CancelIoEx(file, &overlapped);
    return ::GetOverlappedResult(file, &overlapped, &moved, TRUE) != FALSE;
}

// Writes all of `bytes` to the connected channel before `deadline`.
bool write_all(HANDLE channel, HANDLE event, const char* bytes, std::size_t size, ULONGLONG deadline) {
    while (size > 0) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        const auto request = static_cast<DWORD>(std::min<std::size_t>(size, protocol::channel_buffer_bytes));
        DWORD written = 0;
        if (!::WriteFile(channel, bytes, request, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (!finish_overlapped(channel, overlapped, deadline, written) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Hands the pipe and what is held to the run connected to the channel, if it runs as the keeper's own account (the
// channel's DACL admits only that and the system; this holds also where DACLs are not enforced). The run's process
// on success (SYNCHRONIZE among its rights), for the keeper to watch; null on failure, when the pipe's duplicate is
// taken back from the run.
HANDLE hand_over(HANDLE channel, HANDLE write_event, HANDLE pipe, std::string_view held,
                 const std::array<BYTE, SECURITY_MAX_SID_SIZE>& own_account) {
    ULONG run_id = 0;
    if (!::GetNamedPipeClientProcessId(channel, &run_id)) return nullptr;
    Handle run(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, run_id));
    if (!run) return nullptr;
    std::array<BYTE, SECURITY_MAX_SID_SIZE> run_account{};
    if (!account_of(run.get(), run_account) || !::EqualSid(run_account.data(), const_cast<BYTE*>(own_account.data())))
        return nullptr;
    HANDLE in_run = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), pipe, run.get(), &in_run, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    protocol::HandoverHeader header;
    header.output_bytes = held.size();
    header.pipe_handle = reinterpret_cast<std::uintptr_t>(in_run);
    const ULONGLONG deadline = ::GetTickCount64() + protocol::handover_send_timeout_ms;
    if (write_all(channel, write_event, reinterpret_cast<const char*>(&header), sizeof header, deadline) &&
        write_all(channel, write_event, held.data(), held.size(), deadline))
        return run.release();
    // Closed in the run that did not take it, so that no copy of the pipe is left where nobody knows of it.
    ::DuplicateHandle(run.get(), in_run, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: quorvan-output-keeper CHILD-PID PIPE CHILD RUN (started by the service)\n", stderr);
        return 2;
    }
    const std::uint64_t child_pid = std::strtoull(argv[1], nullptr, 10);
    const HANDLE pipe = handle_argument(argv[2]);
    const HANDLE child = handle_argument(argv[3]);
    Handle run(handle_argument(argv[4]));
    if (pipe == nullptr || ::GetFileType(pipe) != FILE_TYPE_PIPE) fail("started without the pipe");
    if (child == nullptr || ::GetProcessId(child) != child_pid) fail("started without the child");
    std::array<BYTE, SECURITY_MAX_SID_SIZE> own_account{};
    if (!account_of(::GetCurrentProcess(), own_account)) fail("cannot read its own account");
    const Handle channel = open_channel(protocol::channel_name(child_pid, creation_time_of(child)), own_account);
    // Manual-reset, as overlapped calls need: one for waiting on the channel, one for writing the hand-over.
    const Handle channel_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Handle write_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!channel_event || !write_event) fail("cannot make its events");

    quorvan::keeper::HeldOutput held(quorvan::kept_output_lines, quorvan::kept_output_bytes);
    const std::unique_ptr<char[]> buffer(new char[read_size]);
    // Only what the pipe holds, so that a read never waits: the pipe is shared with the runs of the service. False
    // once every writer has closed it (the child may still run).
    bool pipe_ended = false;
    const auto take_what_the_pipe_holds = [&] {
        DWORD available = 0;
        if (pipe_ended || !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            pipe_ended = pipe_ended || ::GetLastError() == ERROR_BROKEN_PIPE;
            return false;
        }
        DWORD got = 0;
        if (available == 0 || !::ReadFile(pipe, buffer.get(), std::min<DWORD>(available, read_size), &got, nullptr) ||
            got == 0)
            return false;
        held.append({buffer.get(), got});
        return true;
    };
    DWORD look_interval = protocol::shortest_look_interval_ms;

    // The channel's one overlapped call: ConnectNamedPipe while no run is connected (the next run's, or the launching
    // run's as it ends), a read while a run is connected: what it gives back as it ends, until it lets go.
    OVERLAPPED pending{};
    enum class Call { none, connect, watch } call = Call::none;
    // `run` is connected to the channel: it took the pipe over there, or, the run that launched the keeper, connected
    // to give back what it read.
    bool run_connected = false;
    bool connected_already = false;
    quorvan::keeper::ReturnedOutput<protocol::ReturnHeader> returned(quorvan::kept_output_bytes);
    // Once the child has ended while no run read the pipe, what the keeper holds waits for the next run until
    // `hold_until` (GetTickCount64), set anew whenever a run lets go.
    bool child_ended = false;
    ULONGLONG hold_until = 0;
    const auto hold = [&] {
        hold_until = ::GetTickCount64() +
                     static_cast<ULONGLONG>(std::chrono::milliseconds(quorvan::kept_after_child_end).count());
    };
    const auto disconnect = [&] {
        if (call != Call::none) {
            ::CancelIoEx(channel.get(), &pending);
            DWORD moved = 0;
            ::GetOverlappedResult(channel.get(), &pending, &moved, TRUE);
            call = Call::none;
        }
        ::DisconnectNamedPipe(channel.get());
        run_connected = false;
    };
    // Before the connection of a run whose process has ended goes: what it wrote and the keeper has not read yet.
    const auto take_what_the_run_left = [&] {
        if (call == Call::watch) {
            ::CancelIoEx(channel.get(), &pending);
            DWORD moved = 0;
            if (::GetOverlappedResult(channel.get(), &pending, &moved, TRUE) && moved > 0)
                returned.receive({buffer.get(), moved}, held);
            call = Call::none;
        }
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(channel.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
            OVERLAPPED read{};
            read.hEvent = channel_event.get();
            DWORD got = 0;
            if (!::ReadFile(channel.get(), buffer.get(), std::min<DWORD>(available, read_size), nullptr, &read) &&
                ::GetLastError() != ERROR_IO_PENDING)
                break;
            if (!::GetOverlappedResult(channel.get(), &read, &got, TRUE) || got == 0) break;
            returned.receive({buffer.get(), got}, held);
        }
        returned.end(held);
    };

    for (;;) {
        if (channel && call == Call::none) {
            pending = {};
            pending.hEvent = channel_event.get();
            ::ResetEvent(channel_event.get());
            if (run_connected) {
                // The keeper reads no pipe while a run is connected, so the buffer is the channel's.
                if (::ReadFile(channel.get(), buffer.get(), read_size, nullptr, &pending) ||
                    ::GetLastError() == ERROR_IO_PENDING)
                    call = Call::watch;
                else
                    disconnect();
            } else if (::ConnectNamedPipe(channel.get(), &pending) || ::GetLastError() == ERROR_IO_PENDING) {
                call = Call::connect;
            } else if (::GetLastError() == ERROR_PIPE_CONNECTED) {
                // A run connected between two calls: as if the call had just completed.
                connected_already = true;
                call = Call::connect;
                ::SetEvent(channel_event.get());
            } else {
                // A run that connected and left before the call (ERROR_NO_DATA): made ready for the next one, which
                // the next turn waits for, after a look at the pipe.
                ::DisconnectNamedPipe(channel.get());
            }
        }
        // While a run reads the pipe, the keeper only watches the child and that run: the run that launched it (its
        // process) or one that took the pipe over (its process and its connection).
        HANDLE waits[3] = {};
        DWORD count = 0;
        const DWORD child_index = child_ended ? MAXDWORD : count;
        if (!child_ended) waits[count++] = child;
        const DWORD run_index = run ? count : MAXDWORD;
        if (run) waits[count++] = run.get();
        const DWORD call_index = call != Call::none ? count : MAXDWORD;
        if (call != Call::none) waits[count++] = channel_event.get();
        const bool looking = !run && !pipe_ended;
        DWORD timeout = looking ? look_interval : INFINITE;
        if (child_ended && !run) {
            // Done once nothing is left for a run to take, nor will be, or no run could come for it.
            if ((pipe_ended && held.text().empty()) || !channel) return 0;
            const ULONGLONG now = ::GetTickCount64();
            if (now >= hold_until) return 0;
            timeout = static_cast<DWORD>(std::min<ULONGLONG>(timeout, hold_until - now));
        }
        DWORD woke = WAIT_TIMEOUT;
        if (count > 0)
            woke = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
        else  // nothing to wait on but time: the channel's call could not be made this turn
            ::Sleep(timeout == INFINITE ? protocol::longest_look_interval_ms : timeout);
        if (woke == WAIT_FAILED) fail("cannot wait");
        if (woke == WAIT_OBJECT_0 + child_index) {
            // A run that reads the pipe has read it itself, and reads what is left.
            if (run) return 0;
            child_ended = true;
            hold();
            continue;
        }
        if (woke == WAIT_OBJECT_0 + run_index) {
            // The run has ended, in whatever way; a connection it held goes with it, once what it sent is taken.
            run.reset();
            if (run_connected) {
                take_what_the_run_left();
                disconnect();
            }
            if (child_ended) hold();
            continue;
        }
        if (woke == WAIT_OBJECT_0 + call_index) {
            DWORD moved = 0;
            const bool done = std::exchange(connected_already, false) ||
                              ::GetOverlappedResult(channel.get(), &pending, &moved, TRUE) != FALSE;
            const Call finished = std::exchange(call, Call::none);
            if (finished == Call::watch) {
                // What the run gives back as it ends; the end of its connection means it has let go of the pipe.
                if (done && moved > 0) {
                    returned.receive({buffer.get(), moved}, held);
                } else {
                    take_what_the_run_left();
                    run.reset();
                    disconnect();
                    if (child_ended) hold();
                }
                continue;
            }
            if (!done) {
                ::DisconnectNamedPipe(channel.get());
                continue;
            }
            if (run) {
                // While the run that launched the keeper reads the pipe, only that run may connect: to give back what
                // it read as it ends.
                ULONG client = 0;
                if (::GetNamedPipeClientProcessId(channel.get(), &client) && client == ::GetProcessId(run.get()))
                    run_connected = true;
                else
                    ::DisconnectNamedPipe(channel.get());
                continue;
            }
            // Taken from the pipe first, so that what is handed over is all the child wrote until now.
            for (std::size_t reads = 0; reads < max_reads_before_handover && take_what_the_pipe_holds(); ++reads) {
            }
            if (HANDLE taker = hand_over(channel.get(), write_event.get(), pipe, held.text(), own_account)) {
                held.clear();
                run.reset(taker);
                run_connected = true;
            } else {
                ::DisconnectNamedPipe(channel.get());
            }
            continue;
        }
        if (!looking) continue;
        look_interval = take_what_the_pipe_holds()
                            ? 0
                            : std::clamp<DWORD>(look_interval * 2, protocol::shortest_look_interval_ms,
                                                protocol::longest_look_interval_ms);
    }
}
