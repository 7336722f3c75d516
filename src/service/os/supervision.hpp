#pragma once

// What supervision needs of the operating system: hashing and pinning an executable, launching and ending a
// child, reading its standard error. Each platform folder implements it in executable_pinning.cpp, child_launch.cpp
// and pipe_reader.cpp; the build picks one. Failures are reported as os/system_error.hpp says; a fault of the
// platform (`is_fault`) in a result is a broken invariant for the caller.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvan::os {

// What an open system object is: a descriptor on Linux, a HANDLE on Windows. -1 when none.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle no_handle = -1;

// An executable whose bytes were hashed and cannot change before it is launched: the open file itself when it lies
// in a protected folder (which only the system and the service's account can change), so that the libraries beside
// it load; otherwise a private copy beside which nothing is loaded (Linux: a sealed in-memory copy; Windows: a
// read-only file alone in a folder of the service's own). On Windows the pinned file is opened without write or
// delete sharing. Closed on destruction.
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

// Marks each system call a verification makes on the file (open, size, the access check, reads, the copy), so that
// another thread can tell a call that does not return: a filesystem that never answers (a FUSE daemon that never
// replies) keeps the calling thread in the kernel, and only another thread can notice and answer for it.
class CallWatch {
public:
    using Clock = std::chrono::steady_clock;

    void begin() noexcept { began_.store(Clock::now().time_since_epoch().count() | 1, std::memory_order_relaxed); }
    void end() noexcept { began_.store(0, std::memory_order_relaxed); }
    // When the call in progress began; nothing between calls.
    bool in_call(Clock::time_point& began) const noexcept {
        const Clock::rep since = began_.load(std::memory_order_relaxed);
        if (since == 0) return false;
        began = Clock::time_point(Clock::duration(since));
        return true;
    }

private:
    std::atomic<Clock::rep> began_{0};
};

// One watched call, for the scope of the call; `watch` may be null.
class WatchedCall {
public:
    explicit WatchedCall(CallWatch* watch) noexcept : watch_(watch) {
        if (watch_ != nullptr) watch_->begin();
    }
    ~WatchedCall() {
        if (watch_ != nullptr) watch_->end();
    }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

private:
    CallWatch* const watch_;
};

// A file opened to be verified, and its size when it was opened; nothing of it read yet. A read of the file never
// goes beyond that size: a file that yields more (one that grows, a /proc file whose size says 0) is refused.
struct OpenedExecutable {
    std::error_code error;            // the system error of the open, or why the file is refused; empty when open
    std::string_view refusal_reason;  // as HashedExecutable's
    PinnedExecutable file;            // the open file (not yet a pin: it is a pin only once hashed as the allowed one)
    std::uint64_t size = 0;           // its size when it was opened
    std::string path;                 // the path it was opened by (Linux names the pinned copy after it)
    // Why the service may not run the file: the error its launch gives (Linux: the file lacks execute permission for
    // the service, judged on the open file, a watched call like the others); empty when it may. Judged here, not at
    // the launch: the launch runs under the child's lock, where a filesystem that never answers would hold it.
    std::error_code run_error;
    // Whether every local user could read this file themselves: only then may a refusal show its digest, which for a
    // short secret is the secret. Linux: readable by its owner, its group and others alike, every folder on its
    // resolved path searchable by all three, and none of them with an access list; Windows: read allowed to
    // Everyone, Authenticated Users or Users by the file's descriptor.
    bool readable_by_everyone = false;
    // Whether nobody but the system and the service's own account can change the file, or what its folder holds, so
    // that it may run in place and load the libraries installed beside it (Linux: the file and every folder up to
    // `/` owned by root or the service's account, none writable by group or others; Windows: as
    // windows/access_rules.hpp judges the descriptors of the file and of every folder up to the drive's root, the
    // administrators trusted too). Otherwise it runs from a private copy, beside which nothing is loaded.
    bool in_protected_folder = false;
};

struct HashedExecutable {
    std::error_code error;  // the system error of the open or of a read, or a fault of the hashing; empty on success
    // Why the platform refused the file, when the reason is its own rather than the system's (Windows: a network
    // path; both: a file that yields more bytes than its size); empty otherwise, and `error` tells why. A static text.
    std::string_view refusal_reason;
    bool abandoned = false;             // reading stopped because the work was withdrawn; `error` is then set too
    Sha256Digest digest{};              // SHA-256 of every byte of the file
    PinnedExecutable pinned;            // valid when there is no error and the digest is the one asked for
    bool readable_by_everyone = false;  // as OpenedExecutable's
    bool pinned_in_place = false;       // `pinned` is the file itself, in its protected folder, not a private copy
    std::error_code run_error;          // as OpenedExecutable's
};

// Why a file that delivered more bytes than its size at open is refused: it is no regular file's content.
inline constexpr std::string_view longer_than_its_size_reason =
    "the file yields more bytes than its size when it was opened (it grows, or it is no ordinary file)";

// Opens the existing file at `path` (UTF-8) for reading and takes its size. A path holding NUL fails to open. Only a
// regular file is opened (Linux: anything else counts as a file that cannot be opened); on Windows only a file on a
// local fixed disk: a path that names a share, a device or another namespace is refused before anything is opened,
// and a file that turns out to live on a share (a mapped drive, a link) is refused after the open. Each system call is
// marked on `watch` when given.
OpenedExecutable open_executable(std::string_view path, CallWatch* watch = nullptr);

// Reads the opened file from its start into a buffer zero-filled at the start, and digests exactly the bytes read:
// at most its size at open. A file that ends sooner is digested as read; one that still delivers a byte once its size
// is read is refused (`longer_than_its_size_reason`). The file is pinned for a launch only when its digest is
// `pin_when`: Linux copies the file to pin it, and a file that will be refused must not cost memory as large as
// itself. Once `withdrawn` (when given) is set, reading stops before the next read: nobody waits for the digest any
// more. Each system call is marked on `watch` when given.
HashedExecutable hash_opened_executable(OpenedExecutable opened, const Sha256Digest& pin_when,
                                        const std::atomic<bool>* withdrawn = nullptr, CallWatch* watch = nullptr);

// Both steps.
HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn = nullptr, CallWatch* watch = nullptr);

// A launched child: its process handle (a pidfd on Linux) and, on Windows, its primary thread's handle. `group` holds
// what the child starts: on Linux the process group it leads (its id, the child's pid), on Windows a Job object.
struct ChildProcess {
    NativeHandle process = no_handle;
    NativeHandle thread = no_handle;
    NativeHandle group = no_handle;
};

struct LaunchedChild {
    std::error_code error;  // the system error of the launch, or a fault of it; empty on success
    ChildProcess child;
    std::uint64_t process_id = 0;            // the child's process id as the system shows it, for the service's events
    NativeHandle stderr_reader = no_handle;  // the reading end of the child's standard error pipe
};

// A launch that failed with `error`: nothing was started and nothing is held.
inline LaunchedChild launch_failure(std::error_code error) {
    LaunchedChild failed;
    failed.error = error;
    return failed;
}

// Starts the pinned executable (the private copy, or the file itself in its protected folder, so that the libraries
// beside it load) with the command line `path` and `arg` as its one argument; standard input and
// output are the service's own, standard error a new pipe. The child inherits nothing else. What the child starts
// stays in its group: on Linux the child leads a process group of its own, on Windows it runs in a new Job object
// (which does not end its processes when closed).
LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg);

// How a child's process ended.
struct ChildExit {
    bool by_signal = false;  // Linux: a signal ended it, and `code` is its number; never on Windows
    std::uint32_t code = 0;  // its exit status (Windows: its exit code), or that signal
};

// A signal's name, e.g. "SIGKILL"; empty for a number without one, and on Windows, which has no signals.
std::string signal_name(std::uint32_t signal);

// Tells the child and its group to end (Windows: the Job's processes, exit code 1; Linux: SIGKILL to the process group
// while the child is still uncollected, so its id cannot name another group yet) and returns at once, ignoring
// failures. Returns whether the child still ran when told, so that the service ended it; false for one that had
// already ended. Telling it again changes nothing. A descendant that left the group (setsid) is not ended.
bool terminate_child(const ChildProcess& child);
// Waits up to `patience` for the child's end: how it ended, or nullopt while it still runs (the system may keep an
// ended child in an uninterruptible wait for as long as a filesystem does not answer it). An ended child is not
// collected: on Linux it stays a zombie until collect_child, so that its id and its group's name nothing else.
std::optional<ChildExit> wait_for_child_end(const ChildProcess& child, std::chrono::milliseconds patience);
// Frees what the system keeps of a child that has ended (Linux: collects it). Nothing for one that still runs.
void collect_child(const ChildProcess& child);
// terminate_child, a wait without end, collect_child: for a child that never ran a line of its own, and for tests.
void terminate_and_wait(const ChildProcess& child);
// Closes the child's handles; never ends the child.
void close_child(const ChildProcess& child);

// Lowers the calling thread's scheduling priority below the threads that serve HTTP: digesting a large file is bulk
// work, and on a busy machine it must not delay the answers to other clients.
void lower_current_thread_priority();

// One blocking read of up to `size` bytes from a pipe. Returns the byte count, 0 at the end of the stream (a
// broken or closing pipe counts as the end), or -1 on any other failure. A count rather than an error_code: the
// capture ends alike on any failure and reports none, and a count, an end and a failure read best as one number.
std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size);

// Closes a handle; no_handle is ignored. Never fails to its caller: a handle that was not open (closed twice, so
// the first close may have closed one another thread had opened since) is a fault, for the fault handler.
void close_handle(NativeHandle handle);

// Reports a child's end once, as soon as it has ended, at the cost of no thread of its own: on Linux the thread that
// reads the child's standard error also waits on the watch's pidfd (PipeReader, wait_reported()), whether or not a
// descendant still holds the pipe; on Windows a wait of the system's thread pool (RegisterWaitForSingleObject) watches
// the process. It holds a handle of the process of its own, so it may outlive the child's record.
class ChildEndWatch {
public:
    using Ended = std::function<void(const ChildExit&)>;

    ChildEndWatch() = default;
    ChildEndWatch(const ChildEndWatch&) = delete;
    ChildEndWatch& operator=(const ChildEndWatch&) = delete;
    ~ChildEndWatch() { close(); }

    // Watches the process: `ended` is called once, when it has ended (Linux: on the reading thread; Windows: on a
    // thread of the pool). Returns the system error when the watch cannot be had.
    std::error_code open(NativeHandle process, Ended ended);
    // On the reading thread, once its stream has ended: returns once the end has been reported (a child that closed
    // its standard error may run on).
    void wait_reported();
    // Ends the watch; an end not reported yet is never reported (Windows waits for a report in progress).
    void close();

    // The platform's own. Linux: the pidfd a reader waits on beside its pipe until the end is reported (then
    // no_handle), and the report once that pidfd is readable.
    NativeHandle pending() const { return reported_ ? no_handle : process_; }
    void report();

private:
    NativeHandle process_ = no_handle;
    NativeHandle wait_ = no_handle;  // Windows: the pool's wait
    NativeHandle done_ = no_handle;  // Windows: an event, set once the end is reported
    std::atomic<bool> reported_{false};
    Ended ended_;
};

// The reading end of a child's standard error, read by one thread and released by another: once told to stop
// waiting, a read no longer waits for the writers (a descendant of the child may hold the pipe for ever); it returns
// what the pipe held at that moment, then the end of the stream. Linux waits on the pipe and an eventfd together;
// Windows cancels the waiting read (CancelSynchronousIo), then reads only what PeekNamedPipe reports.
class PipeReader {
public:
    PipeReader() = default;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { close(); }

    // Takes ownership of the pipe's reading end; a read also waits on `watch` when given (Linux), which must outlive
    // the reader. Returns the system error of what the reader needs beside the pipe (which is then still closed with
    // the reader), empty on success.
    std::error_code open(NativeHandle pipe, ChildEndWatch* watch = nullptr);
    // On the reading thread, as read_pipe: the byte count, 0 at the end of the stream, or -1 on any other failure.
    std::ptrdiff_t read(char* buffer, std::size_t size);
    // From another thread; returns at once. A read that is only beginning may miss it on Windows: the caller repeats
    // it until the reading thread is done. Never called once close() has begun.
    void stop_waiting();
    // From another thread, as stop_waiting(), but without draining: the read that waits and every later one return -1
    // and read nothing more, so that what the pipe holds stays there for its other reader (the child's keeper). A
    // read already under way completes with what it got.
    void let_go();
    // Releases the pipe and what came with it.
    void close();

private:
    NativeHandle pipe_ = no_handle;
    ChildEndWatch* watch_ = nullptr;
    std::atomic<NativeHandle> waker_{no_handle};  // Linux: the eventfd; Windows: the reading thread
    std::atomic<bool> stopping_{false};
    std::atomic<bool> letting_go_{false};
    bool draining_ = false;  // the reading thread's own: reads take only what was there when it saw the stop
    std::size_t drain_left_ = 0;
};

inline PinnedExecutable& PinnedExecutable::operator=(PinnedExecutable&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
}

inline PinnedExecutable::~PinnedExecutable() { close_handle(handle_); }

inline void PipeReader::let_go() {
    letting_go_ = true;
    stop_waiting();
}

inline void PipeReader::close() {
    close_handle(std::exchange(pipe_, no_handle));
    close_handle(waker_.exchange(no_handle));
}

}  // namespace quorvan::os
