#pragma once

// What supervision needs of the operating system: hashing and pinning an executable, launching and ending a
// child, reading its standard error. Each platform folder implements it in its supervision.cpp; the build picks
// one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvan::os {

// What an open system object is: a descriptor on Linux, a HANDLE on Windows. -1 when none.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle no_handle = -1;

// An executable whose bytes were hashed and cannot change before it is launched: on Linux a sealed in-memory
// copy made while hashing, on Windows the file itself opened without write or delete sharing. Closed on
// destruction.
class PinnedExecutable {
public:
    PinnedExecutable() = default;
    explicit PinnedExecutable(NativeHandle handle) : handle_(handle) {}
    PinnedExecutable(PinnedExecutable&& other) noexcept : handle_(std::exchange(other.handle_, no_handle)) {}
    PinnedExecutable& operator=(PinnedExecutable&& other) noexcept;
    ~PinnedExecutable();

    NativeHandle handle() const { return handle_; }

private:
    NativeHandle handle_ = no_handle;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

struct HashedExecutable {
    int error = 0;            // the system error of the open or of a read; 0 on success
    bool abandoned = false;   // reading stopped because the work was withdrawn; `error` is then set too
    Sha256Digest digest{};    // SHA-256 of every byte of the file
    PinnedExecutable pinned;  // valid when error is 0 and the digest is the one asked for
};

// Opens the existing file at `path` (UTF-8) for reading, reads it from its start into a buffer zero-filled at
// the start, and digests exactly the bytes read. A path holding NUL fails to open. The file is pinned for a
// launch only when its digest is `pin_when`: Linux copies the file to pin it, and a file that will be refused
// must not cost memory as large as itself. Once `withdrawn` (when given) is set, reading stops before the next
// read: nobody waits for the digest any more.
HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn = nullptr);

// A launched child: its process handle (a pidfd on Linux) and, on Windows, its primary thread's handle.
struct ChildProcess {
    NativeHandle process = no_handle;
    NativeHandle thread = no_handle;
};

struct LaunchedChild {
    int error = 0;  // the system error of the launch; 0 on success
    ChildProcess child;
    std::uint64_t process_id = 0;            // the child's process id as the system shows it, for the service's events
    NativeHandle stderr_reader = no_handle;  // the reading end of the child's standard error pipe
};

// Starts the pinned executable with the command line `path` and `arg` as its one argument; standard input and
// output are the service's own, standard error a new pipe. The child inherits nothing else.
LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg);

// Ends the child (Windows: exit code 1; Linux: SIGKILL) and waits for its end, ignoring failures.
void terminate_and_wait(const ChildProcess& child);
// Closes the child's handles; never ends the process.
void close_child(const ChildProcess& child);

// Lowers the calling thread's scheduling priority below the threads that serve HTTP: digesting a large file is bulk
// work, and on a busy machine it must not delay the answers to other clients.
void lower_current_thread_priority();

// One blocking read of up to `size` bytes from a pipe. Returns the byte count, 0 at the end of the stream (a
// broken or closing pipe counts as the end), or -1 on any other failure.
std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size);
void close_handle(NativeHandle handle);

inline PinnedExecutable& PinnedExecutable::operator=(PinnedExecutable&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

inline PinnedExecutable::~PinnedExecutable() { close_handle(handle_); }

}  // namespace quorvan::os
