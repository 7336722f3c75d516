// Process supervision on Windows: hashing and pinning the executable, launching and ending the child, reading
// its standard error, and the text of a launch failure.

#include "os/supervision.hpp"
#include "hub/fatal_error.hpp"
#include "windows/command_line.hpp"
#include "windows/path_location.hpp"
#include "windows/text_conversion.hpp"

#include <windows.h>
// bcrypt.h and winternl.h need the types of windows.h.
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace quorvan::os {

namespace {

HANDLE to_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle to_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

int last_error() {
    const DWORD code = ::GetLastError();
    // Callers read 0 as success, so a failed call that left no code must still count as a failure.
    return code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE;
}

[[noreturn]] void cng_failure(const char* call, NTSTATUS status) {
    char report[128];
    std::snprintf(report, sizeof report, "fatal error: %s failed with status 0x%08lx", call,
                  static_cast<unsigned long>(status));
    fatal_error(report);
}

BCRYPT_ALG_HANDLE sha256_provider() {
    // Loading a provider is costly and its handle serves any number of threads, so one is opened for the
    // lifetime of the process.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) cng_failure("BCryptOpenAlgorithmProvider(SHA256)", status);
        return opened;
    }();
    return provider;
}

// One SHA-256 computation. CNG failing here is not about the file but an internal fault (memory, a broken
// system library), so it ends the process.
class Sha256 {
public:
    Sha256() {
        const NTSTATUS status = ::BCryptCreateHash(sha256_provider(), &hash_, nullptr, 0, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) cng_failure("BCryptCreateHash", status);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { ::BCryptDestroyHash(hash_); }

    void update(std::uint8_t* data, DWORD size) {
        const NTSTATUS status = ::BCryptHashData(hash_, data, size, 0);
        if (!BCRYPT_SUCCESS(status)) cng_failure("BCryptHashData", status);
    }

    Sha256Digest finish() {
        Sha256Digest digest{};
        const NTSTATUS status = ::BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
        if (!BCRYPT_SUCCESS(status)) cng_failure("BCryptFinishHash", status);
        return digest;
    }

private:
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// A handle of the launch, closed on every way out of it.
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }

    HANDLE get() const { return handle_; }
    HANDLE* receive() { return &handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

// An inheritable duplicate of one of the service's standard handles, left empty where the service has none
// (a service started by the control manager has none). Returns 0 or the system error.
int duplicate_standard_handle(DWORD which, OwnedHandle& duplicate) {
    const HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return 0;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, own, self, duplicate.receive(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        *duplicate.receive() = nullptr;
        return last_error();
    }
    return 0;
}

// The attribute list that names the only handles a child may inherit.
class HandleList {
public:
    // Returns 0 or the system error; `handles` must outlive the list.
    int create(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        // Asks for the size only; this call fails by design with ERROR_INSUFFICIENT_BUFFER.
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr))
            return last_error();
        return 0;
    }
    HandleList() = default;
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<std::byte> storage_;  // operator new's alignment suits the list's pointers
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Only a file on a disk is read for its digest: a pipe, a mailslot or a character device (NUL, CON, a serial
// port) could block the read for ever or never end, and none is an image the system could run. A folder is refused
// too, should a file system open one like a file. Returns 0 or the error that makes it a file that cannot be opened.
int refuse_unless_disk_file(HANDLE file) {
    if (::GetFileType(file) != FILE_TYPE_DISK) return ERROR_ACCESS_DENIED;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return last_error();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
    return 0;
}

// Why a file is not read, for the service's event: reasons of the service's own, not the system's errors.
constexpr std::string_view network_path_reason =
    "the path names a network share; the service reads only files on this machine's fixed disks";
constexpr std::string_view namespace_path_reason =
    "the path names a device or another namespace, not a file on a fixed disk";
constexpr std::string_view not_on_fixed_disk_reason =
    "the file is not on a fixed disk of this machine (a share behind a mapped drive or a link, or removable media)";

// What NtQueryObject answers when the buffer is too small, and the size it needs is in its last argument.
constexpr NTSTATUS status_buffer_overflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS status_info_length_mismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS status_buffer_too_small = static_cast<NTSTATUS>(0xC0000023);
// Device characteristics (FILE_FS_DEVICE_INFORMATION), as the driver kit's headers name them.
constexpr ULONG file_removable_media = 0x1;
constexpr ULONG file_remote_device = 0x10;

int error_of_status(NTSTATUS status) {
    const ULONG code = ::RtlNtStatusToDosError(status);
    return code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE;
}

// Fills `text` through `fill(buffer, size)`, a Win32 call that returns the length it wrote (less than `size`), the
// size it needs with its terminating NUL (when `size` is too small), or 0 with the error in GetLastError. Asked again
// with the size it tells; the answer may grow in between (the current folder changes, a file is renamed), so a few
// times. `on_failure` decides what a 0 means. Returns 0 or the system error.
template <class Fill, class OnFailure>
int fill_asking_again(std::wstring& text, std::size_t initial_size, Fill fill, OnFailure on_failure) {
    text.assign(initial_size, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return on_failure();
        if (length < text.size()) {
            text.resize(length);
            return 0;
        }
        text.assign(length, L'\0');
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

template <class Fill>
int fill_asking_again(std::wstring& text, std::size_t initial_size, Fill fill) {
    return fill_asking_again(text, initial_size, fill, [] { return last_error(); });
}

// The absolute form of `path` (GetFullPathNameW: the current folder and drive applied, / made \, . and .. folded),
// which is the path that is judged and opened. Returns 0 or the system error.
int full_path_of(const std::wstring& path, std::wstring& full) {
    return fill_asking_again(full, MAX_PATH, [&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
}

// The kernel's name of the open file, turned into a final path (\\?\C:\...). Wine gives it as \??\C:\...; Windows
// names the volume's device (\Device\HarddiskVolume3\...), which is refused, but Windows never needs this: its
// GetFinalPathNameByHandleW tells the size it needs. Returns 0 or the system error.
int final_path_from_kernel(HANDLE file, std::wstring& name) {
    // UNICODE_STRING and its characters; operator new's alignment suits the structure.
    std::vector<std::byte> storage(sizeof(OBJECT_NAME_INFORMATION) + 1024 * sizeof(wchar_t));
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ::NtQueryObject(file, ObjectNameInformation, storage.data(), static_cast<ULONG>(storage.size()), &needed);
        if ((status == status_buffer_overflow || status == status_info_length_mismatch ||
             status == status_buffer_too_small) &&
            needed > storage.size()) {
            storage.resize(needed);
            continue;
        }
        if (!NT_SUCCESS(status)) return error_of_status(status);
        const auto* information = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(storage.data());
        const std::wstring_view kernel_name(information->Name.Buffer, information->Name.Length / sizeof(wchar_t));
        std::optional<std::wstring> converted = final_path_from_kernel_name(kernel_name);
        if (!converted) return ERROR_MORE_DATA;
        name = std::move(*converted);
        return 0;
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

// The name of the open file as the file system resolved it (\\?\ form, every junction and link resolved).
// Returns 0 or the system error.
int final_path_of(HANDLE file, std::wstring& name) {
    return fill_asking_again(
        name, MAX_PATH,
        [&](wchar_t* buffer, DWORD size) {
            return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        },
        [&] {
            // Wine fills a MAX_PATH buffer of its own first and fails with ERROR_MORE_DATA for any longer name,
            // whatever the caller's buffer, without telling the size: the kernel's name is asked for instead.
            if (::GetLastError() == ERROR_MORE_DATA) return final_path_from_kernel(file, name);
            return last_error();
        });
}

// The 8.3 form of a final path (\\?\C:\PROGRA~1\...), or the path itself where the volume keeps no short names.
// Returns 0 or the system error.
int short_path_of(const std::wstring& path, std::wstring& short_path) {
    return fill_asking_again(short_path, path.size() + 1, [&](wchar_t* buffer, DWORD size) {
        return ::GetShortPathNameW(path.c_str(), buffer, size);
    });
}

// Only a file on a fixed disk of this machine is read. The path was judged before the open; here the open file
// itself: a drive letter mapped to a share, or a link or mount point leading to one, gives a file whose device is
// remote, whose final path names a share (\\?\UNC\...), or whose drive is not a fixed disk. Returns 0,
// ERROR_ACCESS_DENIED when the file is elsewhere, or the system error.
int refuse_unless_on_fixed_disk(HANDLE file) {
    IO_STATUS_BLOCK io{};
    FILE_FS_DEVICE_INFORMATION device{};
    const NTSTATUS status = ::NtQueryVolumeInformationFile(file, &io, &device, sizeof device, FileFsDeviceInformation);
    if (!NT_SUCCESS(status)) return error_of_status(status);
    if ((device.Characteristics & (file_remote_device | file_removable_media)) != 0) return ERROR_ACCESS_DENIED;
    std::wstring final_path;
    if (const int error = final_path_of(file, final_path); error != 0) return error;
    const std::optional<wchar_t> drive = drive_of_final_path(final_path);
    if (!drive) return ERROR_ACCESS_DENIED;
    const wchar_t root[] = {*drive, L':', L'\\', L'\0'};
    const UINT type = ::GetDriveTypeW(root);
    return type == DRIVE_FIXED || type == DRIVE_RAMDISK ? 0 : ERROR_ACCESS_DENIED;
}

// Where a file is: its volume and its index on that volume. Returns 0 or the system error.
int identity_of(HANDLE file, std::array<DWORD, 3>& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return last_error();
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return 0;
}

// The name by which the pinned file is launched. Returns 0, ERROR_FILE_INVALID when its resolved name leads to
// another file, or the system error.
int launch_name_of(HANDLE pinned, std::wstring& name) {
    if (const int error = final_path_of(pinned, name); error != 0) return error;
    // Windows launches a \\?\ path of any length; Wine's CreateProcessW looks the program up in a MAX_PATH buffer
    // and fails with ERROR_FILE_NOT_FOUND. The 8.3 form of a long name is short enough, and is checked below like
    // any other name. A volume without short names gives the same path back.
    if (name.size() >= MAX_PATH) {
        std::wstring short_name;
        if (const int error = short_path_of(name, short_name); error != 0) return error;
        if (short_name.size() < name.size()) name = std::move(short_name);
    }
    // Windows names the open file itself. Wine resolves the opened path once more after the open, so a link in it
    // re-pointed meanwhile gives another file's name; that name must not be launched. Attributes only: the open
    // asks for no data access, so it neither conflicts with the pin's sharing nor reads anything.
    const HANDLE named = ::CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (named == INVALID_HANDLE_VALUE) return last_error();
    std::array<DWORD, 3> pinned_identity{};
    std::array<DWORD, 3> named_identity{};
    int error = identity_of(pinned, pinned_identity);
    if (error == 0) error = identity_of(named, named_identity);
    ::CloseHandle(named);
    if (error != 0) return error;
    return pinned_identity == named_identity ? 0 : ERROR_FILE_INVALID;
}

}  // namespace

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn) {
    // Any file is pinned: the pin is the handle it is read through, which costs nothing more.
    static_cast<void>(pin_when);
    HashedExecutable result;
    std::wstring wide_path;
    // The system would read the name only up to the NUL, which is another file.
    if (path.find('\0') != std::string_view::npos) {
        result.error = ERROR_INVALID_NAME;
        return result;
    }
    if (const int error = strict_utf16(path, wide_path); error != 0) {
        result.error = error;
        return result;
    }
    // Judged on the path the system would open, and that very path is opened: a share is never contacted (it would
    // make the service's account authenticate to a host the client chose, and an unreachable one would hold the
    // start), and a device or another namespace holds no program the service launches.
    std::wstring full_path;
    if (const int error = full_path_of(wide_path, full_path); error != 0) {
        result.error = error;
        return result;
    }
    switch (location_of_full_path(full_path)) {
        case PathLocation::drive: break;
        case PathLocation::network:
            result.error = ERROR_BAD_NETPATH;
            result.refusal_reason = network_path_reason;
            return result;
        case PathLocation::namespace_:
            result.error = ERROR_BAD_PATHNAME;
            result.refusal_reason = namespace_path_reason;
            return result;
    }
    // Read sharing only: until the pinned handle is closed after the launch nobody can write, rename or delete
    // the file, so the child runs the bytes hashed here. A file someone holds open for writing is refused.
    // Should a drive path still lead to a pipe (through a link), its server could impersonate the service (which
    // runs as LocalSystem): the quality of service lets such a server identify the service, never act as it.
    const HANDLE file = ::CreateFileW(full_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result.error = last_error();
        return result;
    }
    PinnedExecutable pinned(to_native(file));
    if (const int error = refuse_unless_disk_file(file); error != 0) {
        result.error = error;
        return result;
    }
    if (const int error = refuse_unless_on_fixed_disk(file); error != 0) {
        result.error = error;
        if (error == ERROR_ACCESS_DENIED) result.refusal_reason = not_on_fixed_disk_reason;
        return result;
    }

    Sha256 sha256;
    std::array<std::uint8_t, 4096> buffer{};
    while (true) {
        if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) {
            result.error = ERROR_OPERATION_ABORTED;
            result.abandoned = true;
            break;
        }
        DWORD count = 0;
        if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
            result.error = last_error();
            break;
        }
        if (count == 0) break;
        sha256.update(buffer.data(), count);
    }
    // None of the file's bytes outlive the computation.
    ::SecureZeroMemory(buffer.data(), buffer.size());
    if (result.error != 0) return result;
    result.digest = sha256.finish();
    result.pinned = std::move(pinned);
    return result;
}

LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg) {
    LaunchedChild result;
    const auto fail = [&result](int error) {
        result.error = error;
        return result;
    };

    // The hub refuses these first; here a NUL would silently cut the texts short.
    if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos)
        return fail(ERROR_INVALID_PARAMETER);
    // CreateProcessW opens the image by name again. The client's path could lead elsewhere by now (a junction or
    // link in one of its folders re-pointed since the digest), the pinned file's own resolved name cannot: it holds
    // no link, Windows renames no folder that holds an open file, and the pin keeps the file itself in place.
    // argv[0] stays the client's path.
    std::wstring application;
    std::wstring command_line;
    if (const int error = launch_name_of(to_handle(executable.handle()), application); error != 0) return fail(error);
    if (const int error = strict_utf16(windows_command_line(path, arg), command_line); error != 0) return fail(error);

    // Every handle below is closed when this function returns, on success and failure alike; only the
    // reading end is released to the caller after a successful launch.
    OwnedHandle reader;
    OwnedHandle writer;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(reader.receive(), writer.receive(), &inheritable, 0)) return fail(last_error());
    // The reading end stays with the service: a child holding it could read its own standard error.
    if (!::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0)) return fail(last_error());

    OwnedHandle input;
    OwnedHandle output;
    if (const int error = duplicate_standard_handle(STD_INPUT_HANDLE, input); error != 0) return fail(error);
    if (const int error = duplicate_standard_handle(STD_OUTPUT_HANDLE, output); error != 0) return fail(error);

    // Inheritance is on for the standard handles; the explicit list keeps any other inheritable handle of the
    // process (made by a library, or by a launch on another thread) out of the child.
    std::array<HANDLE, 3> inherited{};
    std::size_t inherited_count = 0;
    for (const HANDLE handle : {input.get(), output.get(), writer.get()})
        if (handle != nullptr) inherited[inherited_count++] = handle;
    HandleList handle_list;
    if (const int error = handle_list.create(inherited.data(), inherited_count); error != 0) return fail(error);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = writer.get();
    startup.lpAttributeList = handle_list.get();
    // The Job holds the child and everything it starts, so that ending the child ends them too. It is made without
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: the service's own stop (and its end) leaves the child running.
    OwnedHandle job;
    *job.receive() = ::CreateJobObjectW(nullptr, nullptr);
    if (job.get() == nullptr) return fail(last_error());

    // Suspended until it is in the Job, so that nothing it starts can be outside it.
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                          nullptr, &startup.StartupInfo, &created))
        return fail(last_error());
    OwnedHandle process;
    OwnedHandle thread;
    *process.receive() = created.hProcess;
    *thread.receive() = created.hThread;
    if (!::AssignProcessToJobObject(job.get(), process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const int error = last_error();
        // It never ran a line of its own: the launch fails and leaves no child.
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return fail(error);
    }

    result.child.process = to_native(process.release());
    result.child.thread = to_native(thread.release());
    result.child.group = to_native(job.release());
    result.process_id = created.dwProcessId;
    result.stderr_reader = to_native(reader.release());
    return result;
}

void terminate_and_wait(const ChildProcess& child) {
    // no_handle is also the value of the current-process pseudo-handle: never terminate that.
    if (child.process == no_handle) return;
    const HANDLE process = to_handle(child.process);
    // Everything in the child's Job, the child included; a Job whose processes have all ended is left as it is.
    if (child.group != no_handle) ::TerminateJobObject(to_handle(child.group), 1);
    // A process that has already ended refuses termination; the wait then returns at once.
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process, &exit_code);
}

void close_child(const ChildProcess& child) {
    close_handle(child.process);
    close_handle(child.thread);
    close_handle(child.group);
}

std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size) {
    const auto request = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD count = 0;
    if (::ReadFile(to_handle(pipe), buffer, request, &count, nullptr)) return static_cast<std::ptrdiff_t>(count);
    switch (::GetLastError()) {
        // Every writing end is closed (109), the pipe is being closed (232) or has no other end (233).
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return 0;
        default: return -1;
    }
}

void lower_current_thread_priority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

int PipeReader::open(NativeHandle pipe) {
    pipe_ = pipe;
    return 0;
}

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    if (waker_ == no_handle) {
        // The thread that reads, as a handle another thread can cancel its waiting read through.
        HANDLE reading_thread = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &reading_thread,
                               THREAD_TERMINATE, FALSE, 0))
            return -1;
        waker_ = to_native(reading_thread);
    }
    if (!draining_ && !stopping_) {
        const std::ptrdiff_t got = read_pipe(pipe_, buffer, size);
        // A read that stop_waiting() cancelled fails with ERROR_OPERATION_ABORTED; any other outcome stands.
        if (got >= 0 || !stopping_) return got;
    }
    if (!draining_) {
        // What the pipe holds now is the most that is still read: a writer that goes on cannot hold the capture.
        DWORD available = 0;
        if (!::PeekNamedPipe(to_handle(pipe_), nullptr, 0, nullptr, &available, nullptr)) available = 0;
        drain_left_ = available;
        draining_ = true;
    }
    if (drain_left_ == 0) return 0;
    // Does not wait: the pipe holds at least this much, and this is its only reader. A repeated stop_waiting() may
    // still cancel it (fails with ERROR_OPERATION_ABORTED) before it completes: it is made again.
    std::ptrdiff_t got = -1;
    for (int attempt = 0; attempt < 3 && got < 0; ++attempt)
        got = read_pipe(pipe_, buffer, std::min(size, drain_left_));
    if (got > 0) drain_left_ -= static_cast<std::size_t>(got);
    return got;
}

void PipeReader::stop_waiting() {
    stopping_ = true;
    // A read that is only beginning misses the cancellation; the caller asks again until the reading thread is done.
    const NativeHandle reading_thread = waker_;
    if (reading_thread != no_handle) ::CancelSynchronousIo(to_handle(reading_thread));
}

void PipeReader::close() {
    close_handle(std::exchange(pipe_, no_handle));
    close_handle(waker_.exchange(no_handle));
}

void close_handle(NativeHandle handle) {
    if (handle != no_handle) ::CloseHandle(to_handle(handle));
}

}  // namespace quorvan::os
