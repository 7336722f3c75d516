// A child's keeper on Windows (os/output_keeper.hpp): the executable quorvan-output-keeper.exe beside the service,
// started into the child's Job with the handles windows/keeper_protocol.hpp names, and its channel, a named pipe the
// keeper makes and a later run connects to.

#include "os/output_keeper.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/system_error.hpp"
#include "windows/child_job.hpp"
#include "windows/handle.hpp"
#include "windows/keeper_protocol.hpp"
#include "windows/object_security.hpp"

namespace quorvan::os {

namespace {

namespace protocol = keeper_protocol;

// The path of this process's own executable; empty when it cannot be read.
std::wstring own_executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    // Long paths are longer than MAX_PATH: asked again with more room, up to the longest path there is.
    while (path.size() <= 32768) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return {};
}

// The keeper's executable: beside the service's own, the one place as protected as the service itself; never
// searched for (PATH, the current folder). Empty when there is no such file.
std::wstring find_keeper_executable() {
    std::wstring path = own_executable_path();
    const std::size_t folder_end = path.rfind(L'\\');
    if (folder_end == std::wstring::npos) return {};
    path.erase(folder_end + 1);
    path += protocol::keeper_executable_name;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return path;
}

// Found once, as the service starts: an upgrade may replace the service's folder while it runs.
const std::wstring& keeper_executable() {
    static const std::wstring path = find_keeper_executable();
    return path;
}

// An inheritable duplicate of `handle` with `access` (0: the same access), for the keeper's command line.
Result<OwnedHandle> inheritable_copy(HANDLE handle, DWORD access) {
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle, self, &copy, access, TRUE, access == 0 ? DUPLICATE_SAME_ACCESS : 0))
        return {last_system_error()};
    return {{}, OwnedHandle(copy)};
}

std::wstring decimal(HANDLE handle) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle)); }

// Creates the keeper suspended, inheriting only `inherited`, with no standard handles (it outlives the service, and
// holds nothing of the service's). Retried like the child's launch: Wine loses about one new process in 3,000 with
// ERROR_INTERNAL_ERROR before it runs, and leaves nothing behind.
std::error_code create_keeper(const std::wstring& command_line, std::array<HANDLE, 3>& inherited,
                              PROCESS_INFORMATION& created) {
    SIZE_T size = 0;
    // Asks for the size only; this call fails by design with ERROR_INSUFFICIENT_BUFFER.
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_system_error();
    std::error_code error;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        error = last_system_error();
    } else {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.lpAttributeList = list;
        constexpr int attempts = 3;
        for (int attempt = 1;; ++attempt) {
            std::wstring writable = command_line;
            if (::CreateProcessW(
                    keeper_executable().c_str(), writable.data(), nullptr, nullptr, TRUE,
                    CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                    nullptr, nullptr, &startup.StartupInfo, &created))
                break;
            if (attempt == attempts || ::GetLastError() != ERROR_INTERNAL_ERROR) {
                error = last_system_error();
                break;
            }
        }
    }
    ::DeleteProcThreadAttributeList(list);
    return error;
}

// Whether `a` and `b` name the same file by their text, as Windows compares names (case-insensitively).
bool same_path(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Whether the server of a channel is the keeper of `child`: it runs the keeper's executable beside this service, as
// the service's account, in the child's Job (which only that account may open, and the service alone puts a keeper
// in). The child itself, or something it started, could have made a pipe of that name before its keeper did; it
// runs the allowed program, not the keeper.
std::error_code check_keeper(HANDLE server, const ProcessIdentity& child) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(server, TOKEN_QUERY, &token)) return last_system_error();
    const OwnedHandle owned_token(token);
    std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size))
        return last_system_error();
    const ServiceAccount& account = service_account();
    if (account.error) return account.error;
    if (!::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, const_cast<BYTE*>(account.sid.data())))
        return system_error(ERROR_ACCESS_DENIED);
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(server, 0, image.data(), &length)) return last_system_error();
    image.resize(length);
    if (keeper_executable().empty() || !same_path(image, keeper_executable())) return system_error(ERROR_ACCESS_DENIED);
    if (!process_in_job_of_child(child, server)) return system_error(ERROR_ACCESS_DENIED);
    return {};
}

// Moves exactly `size` bytes through the channel before `deadline` (GetTickCount64): `start` begins one overlapped
// ReadFile or WriteFile of at most a channel buffer.
template <typename Byte, typename Start>
bool move_exactly(HANDLE channel, HANDLE event, Byte* bytes, std::size_t size, ULONGLONG deadline, Start start) {
    while (size > 0) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        const auto request = static_cast<DWORD>(std::min<std::size_t>(size, protocol::channel_buffer_bytes));
        if (!start(bytes, request, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) return false;
        const ULONGLONG now = ::GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (::WaitForSingleObject(event, left) != WAIT_OBJECT_0) ::CancelIoEx(channel, &overlapped);
        DWORD moved = 0;
        if (!::GetOverlappedResult(channel, &overlapped, &moved, TRUE) || moved == 0) return false;
        bytes += moved;
        size -= moved;
    }
    return true;
}

bool read_exactly(HANDLE channel, HANDLE event, char* bytes, std::size_t size, ULONGLONG deadline) {
    return move_exactly(channel, event, bytes, size, deadline,
                        [channel](char* at, DWORD count, OVERLAPPED* overlapped) {
                            return ::ReadFile(channel, at, count, nullptr, overlapped);
                        });
}

bool write_exactly(HANDLE channel, HANDLE event, const char* bytes, std::size_t size, ULONGLONG deadline) {
    return move_exactly(channel, event, bytes, size, deadline,
                        [channel](const char* at, DWORD count, OVERLAPPED* overlapped) {
                            return ::WriteFile(channel, at, count, nullptr, overlapped);
                        });
}

KeeperHandover refused(std::error_code error) {
    KeeperHandover nothing;
    nothing.error = error;
    return nothing;
}

// Connects to the channel, waiting for it while it is busy (a keeper that has not yet seen the run before end).
Result<OwnedHandle> connect_channel(const std::wstring& name, ULONGLONG deadline) {
    for (;;) {
        // Identification only: the keeper may learn who connects, never act as this service. Written to as well: a run
        // that ends gives back there what it read.
        OwnedHandle channel(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                          nullptr));
        if (channel.get() != INVALID_HANDLE_VALUE) return {{}, std::move(channel)};
        channel.release();
        const std::error_code error = last_system_error();
        const ULONGLONG now = ::GetTickCount64();
        if (error.value() != ERROR_PIPE_BUSY || now >= deadline) return {error};
        ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(deadline - now));
    }
}

}  // namespace

void prepare_output_keepers() { keeper_executable(); }

KeeperLaunch launch_output_keeper(const LaunchedChild& launched) {
    const Result<ProcessIdentity> identity = identity_of_child(launched);
    if (identity.error) return {identity.error, {}};
    if (keeper_executable().empty()) return {system_error(ERROR_FILE_NOT_FOUND), {}};
    if (launched.child.group == no_handle) return {system_error(ERROR_INVALID_HANDLE), {}};
    const Result<OwnedHandle> pipe = inheritable_copy(to_handle(launched.stderr_reader), 0);
    if (pipe.error) return {pipe.error, {}};
    const Result<OwnedHandle> child =
        inheritable_copy(to_handle(launched.child.process), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (child.error) return {child.error, {}};
    // This run's own process: while it has not ended, it reads the pipe. With its id, by which the keeper knows it
    // when it connects to give back what it read.
    const Result<OwnedHandle> run =
        inheritable_copy(::GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (run.error) return {run.error, {}};
    std::array<HANDLE, 3> inherited = {pipe.value.get(), child.value.get(), run.value.get()};
    const std::wstring command_line = L"\"" + keeper_executable() + L"\" " + std::to_wstring(launched.process_id) +
                                      L" " + decimal(inherited[0]) + L" " + decimal(inherited[1]) + L" " +
                                      decimal(inherited[2]);
    PROCESS_INFORMATION created{};
    if (const std::error_code error = create_keeper(command_line, inherited, created)) return {error, {}};
    OwnedHandle process(created.hProcess);
    const OwnedHandle thread(created.hThread);
    // In the child's Job, so that whatever ends the child's tree (a stop, the next start, the installer's end-child,
    // also from a later run) ends its keeper too.
    if (!::AssignProcessToJobObject(to_handle(launched.child.group), process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::error_code error = last_system_error();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return {error, {}};
    }
    KeeperLaunch result;
    result.keeper = {to_native(process.release()), no_handle, true, identity.value};
    return result;
}

KeeperHandover take_over_from_keeper(const ProcessIdentity& child, std::size_t max_held_bytes,
                                     std::chrono::milliseconds patience) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(patience.count(), 0));
    Result<OwnedHandle> channel = connect_channel(protocol::channel_name(child.process_id, child.start_time), deadline);
    if (channel.error) return refused(channel.error);
    ULONG server_id = 0;
    if (!::GetNamedPipeServerProcessId(channel.value.get(), &server_id)) return refused(last_system_error());
    OwnedHandle server(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION,
                      FALSE, server_id));
    if (server.get() == nullptr) return refused(last_system_error());
    if (const std::error_code error = check_keeper(server.get(), child)) return refused(error);
    const OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.get() == nullptr) return refused(last_system_error());
    protocol::HandoverHeader header;
    if (!read_exactly(channel.value.get(), event.get(), reinterpret_cast<char*>(&header), sizeof header, deadline))
        return refused(system_error(ERROR_TIMEOUT));
    if (header.magic != protocol::handover_magic || header.version != protocol::handover_version)
        return refused(system_error(ERROR_INVALID_DATA));
    const auto named = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(header.pipe_handle));
    // A value that names no pipe is not closed: it might name another handle of this process.
    if (::GetFileType(named) != FILE_TYPE_PIPE) return refused(system_error(ERROR_INVALID_DATA));
    // From here on the handle is the keeper's duplicate in this process, and this function's to close.
    OwnedHandle pipe(named);
    if (header.output_bytes > max_held_bytes) return refused(system_error(ERROR_INVALID_DATA));
    KeeperHandover handover;
    handover.held_output.resize(static_cast<std::size_t>(header.output_bytes));
    if (!read_exactly(channel.value.get(), event.get(), handover.held_output.data(), handover.held_output.size(),
                      deadline))
        return refused(system_error(ERROR_TIMEOUT));
    handover.stderr_reader = to_native(pipe.release());
    handover.keeper = {to_native(server.release()), to_native(channel.value.release()), false, child};
    return handover;
}

std::error_code hand_back_to_keeper(OutputKeeper& keeper, std::string_view read_output,
                                    std::chrono::steady_clock::time_point deadline) {
    if (keeper.process == no_handle) return system_error(ERROR_INVALID_HANDLE);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(left.count(), 0));
    // The run that took the pipe over gives back on that connection; the one that launched the keeper has none, and
    // connects for this alone, to the keeper it launched and no other server of that name.
    const bool connects = keeper.channel == no_handle;
    const Result<OwnedHandle> connected =
        connects ? connect_channel(protocol::channel_name(keeper.child.process_id, keeper.child.start_time), until)
                 : Result<OwnedHandle>{};
    if (connected.error) return connected.error;
    const HANDLE channel = connects ? connected.value.get() : to_handle(keeper.channel);
    if (connects) {
        ULONG server_id = 0;
        if (!::GetNamedPipeServerProcessId(channel, &server_id)) return last_system_error();
        if (server_id != ::GetProcessId(to_handle(keeper.process))) return system_error(ERROR_ACCESS_DENIED);
    }
    const OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::error_code error;
    if (event.get() == nullptr) {
        error = last_system_error();
    } else {
        protocol::ReturnHeader header;
        header.output_bytes = read_output.size();
        if (!write_exactly(channel, event.get(), reinterpret_cast<const char*>(&header), sizeof header, until) ||
            !write_exactly(channel, event.get(), read_output.data(), read_output.size(), until))
            error = system_error(ERROR_TIMEOUT);
    }
    // Closed either way: the keeper reads the pipe from here on, and holds what came.
    close_handle(std::exchange(keeper.channel, no_handle));
    return error;
}

void end_output_keeper(OutputKeeper& keeper, std::chrono::milliseconds patience) {
    const NativeHandle process = std::exchange(keeper.process, no_handle);
    if (process == no_handle) return;
    // Fails only when the keeper has already ended, which counts as ended.
    ::TerminateProcess(to_handle(process), 1);
    ::WaitForSingleObject(to_handle(process), static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
                                                  patience.count(), 0, INFINITE - 1)));
    close_handle(process);
    close_handle(std::exchange(keeper.channel, no_handle));
}

}  // namespace quorvan::os
