// Process supervision on Linux: the allowed executable is copied into a sealed memfd and the child runs that
// copy, so the bytes that run are the bytes that were hashed. The child is a pidfd, its standard error a pipe.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/fatal_error.hpp"
#include "linux/sha256.hpp"
#include "os/supervision.hpp"
#include "os/system_error.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3; older headers lack it
#endif

namespace quorvan::os {

namespace {

// sendfile moves the file into the copy in steps of this size; fewer steps only save system calls.
constexpr std::size_t copy_step = std::size_t{1} << 20;

// A file up to this size is copied while it is hashed, so that the allowed program is read and hashed once. A larger
// one is copied only once its digest matched and then hashed again: a refused file never costs more memory than this.
constexpr off_t copy_while_hashing_limit = 4 << 20;

constexpr unsigned int all_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

int descriptor_of(NativeHandle handle) { return static_cast<int>(handle); }

// Owns one descriptor of this file's own making.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close_handle(descriptor_); }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset() { close_handle(std::exchange(descriptor_, -1)); }

private:
    int descriptor_;
};

// A memfd that may be executed even where vm.memfd_noexec defaults new memfds to non-executable. It is named
// after the file, so that the child's /proc/<pid>/exe and process name say which program it is.
int create_executable_memfd(std::string_view path) {
    constexpr std::size_t longest_name = 249;  // MFD_NAME_MAX_LEN
    const std::string name(path.substr(path.rfind('/') + 1).substr(0, longest_name));
    constexpr unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    const int memfd = ::memfd_create(name.c_str(), flags | MFD_EXEC);
    // A kernel older than 6.3 refuses the unknown MFD_EXEC, and its memfds are executable anyway.
    if (memfd < 0 && errno == EINVAL) return ::memfd_create(name.c_str(), flags);
    return memfd;
}

// Writes all of `bytes` to `descriptor`. Returns 0 or the error.
int write_all(int descriptor, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Copies the whole of `file` from its current position into `copy`. Returns 0 or the error.
int copy_file(int file, int copy) {
    for (;;) {
        const ssize_t sent = ::sendfile(copy, file, nullptr, copy_step);
        if (sent == 0) return 0;
        if (sent < 0 && errno != EINTR) return errno;
    }
}

// The service's environment without the variables that name its own channels to the service manager: a child
// holding NOTIFY_SOCKET could report the service ready or stopping, and LISTEN_* describe descriptors the child
// does not have.
std::vector<char*> child_environment() {
    static constexpr std::string_view service_only[] = {
        "NOTIFY_SOCKET=", "LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=", "WATCHDOG_USEC=", "WATCHDOG_PID="};
    std::vector<char*> kept;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        bool own = false;
        for (const std::string_view prefix : service_only) own = own || variable.starts_with(prefix);
        if (!own) kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

// What the child of a launch needs, prepared by the parent because the child may not allocate.
struct SpawnRequest {
    int executable;
    int stderr_writer;
    int stderr_reader;
    char* const* argv;
    char* const* envp;
    int error;         // written by the child when it fails before or in the exec, if it shares our memory
    int error_writer;  // otherwise the child writes that error here; -1 when it shares our memory
};

// The child of launch_child_process. It shares the parent's memory (CLONE_VM) while the parent waits, or is a
// fork of a threaded process, so it only makes raw system calls: no allocation, no lock, nothing a sanitizer
// intercepts or instruments.
[[gnu::no_sanitize("address", "thread", "undefined")]] int run_child(void* argument) {
    SpawnRequest& request = *static_cast<SpawnRequest*>(argument);
    // Every disposition back to SIG_DFL, whatever the layout of the kernel's sigaction: an all-zero one is it.
    // SIGKILL and SIGSTOP refuse the change and need none.
    constexpr std::size_t kernel_sigset_size = (_NSIG - 1) / 8;
    const unsigned long default_action[8] = {};
    for (int signal = 1; signal < _NSIG; ++signal)
        ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, kernel_sigset_size);
    const unsigned char no_signals[kernel_sigset_size] = {};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, kernel_sigset_size);
    // A process group of its own, which its descendants join, so that ending the child ends what it started. Done
    // before the exec, which the parent waits for, so the group exists before the parent can signal it.
    ::syscall(SYS_setpgid, 0, 0);

    // Standard input and output are passed on even if the service marked them close-on-exec; descriptors of this
    // launch that happen to sit there (the service had none) stay close-on-exec and vanish.
    for (int standard = 0; standard <= 1; ++standard)
        if (standard != request.executable && standard != request.stderr_writer && standard != request.stderr_reader)
            ::syscall(SYS_fcntl, standard, F_SETFD, 0);
    int executable = request.executable;
    if (executable == STDERR_FILENO)
        executable = static_cast<int>(::syscall(SYS_fcntl, executable, F_DUPFD_CLOEXEC, 3));
    const long stderr_set = request.stderr_writer == STDERR_FILENO
                                ? ::syscall(SYS_fcntl, STDERR_FILENO, F_SETFD, 0)
                                : ::syscall(SYS_dup3, request.stderr_writer, STDERR_FILENO, 0);
    // Marking rather than closing keeps the memfd open for the exec, which then closes everything from 3 on.
    if (executable >= 0 && stderr_set >= 0 && ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        ::syscall(SYS_execveat, executable, "", request.argv, request.envp, AT_EMPTY_PATH);
    int error = errno;
    if (request.error_writer >= 0)
        ::syscall(SYS_write, request.error_writer, &error, sizeof error);
    else
        request.error = error;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// Blocks every signal in this thread while it lives: no handler of the service may run in the child before the
// child has reset the dispositions.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all_signals;
        sigfillset(&all_signals);
        if (pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask_) != 0)
            fatal_error("fatal error: cannot block signals for a launch");
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
    ~SignalsBlocked() {
        if (pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr) != 0)
            fatal_error("fatal error: cannot restore the signal mask after a launch");
    }

private:
    sigset_t previous_mask_;
};

#ifdef QUORVAN_LAUNCH_BY_FORK
// ThreadSanitizer cannot follow a child that runs in the service's memory (it reports races in whatever the
// suspended thread touched and can hang), so its builds fork instead: slower, the same child. The child reports
// a failed exec through a close-on-exec pipe, which an exec that succeeds closes without a word.
int spawn(SpawnRequest& request, int& pidfd, pid_t& child_pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    Descriptor error_reader(ends[0]);
    // Above the standard descriptors, which the child rearranges.
    Descriptor error_writer(ends[1] > STDERR_FILENO ? ends[1] : ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    if (ends[1] <= STDERR_FILENO) close_handle(ends[1]);
    if (!error_writer.valid()) return errno;
    request.error_writer = error_writer.get();
    pid_t pid = -1;
    int fork_error = 0;
    {
        const SignalsBlocked blocked;
        pid = ::fork();
        fork_error = errno;
        if (pid == 0) run_child(&request);
    }
    if (pid < 0) return fork_error;
    error_writer.reset();
    // Nothing in the service waits for any child but by its pidfd, so the pid still names this child.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) {  // out of descriptors, say: the launch fails and leaves no child
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(error_reader.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        // The child ended before or in its exec: collect it so that no zombie stays behind.
        terminate_and_wait(ChildProcess{pidfd, no_handle});
        close_handle(std::exchange(pidfd, -1));
        return child_error;
    }
    child_pid = pid;
    return 0;
}
#else
// Starts the child and returns 0 with its pidfd and pid, or the error of the clone or of the child's exec.
int spawn(SpawnRequest& request, int& pidfd, pid_t& child_pid) {
    // The child runs here until its exec; the parent thread is suspended meanwhile (CLONE_VFORK).
    alignas(16) unsigned char child_stack[32 * 1024];
    int pid = -1;
    int clone_error = 0;
    {
        const SignalsBlocked blocked;
        // CLONE_PIDFD makes the pidfd with the process, so no other waiter can reap it and reuse its pid first.
        pid = ::clone(run_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                      &request, &pidfd);
        clone_error = errno;
    }
    if (pid < 0) return clone_error;
    if (request.error != 0) {
        // The child ended before or in its exec: collect it so that no zombie stays behind.
        terminate_and_wait(ChildProcess{pidfd, no_handle});
        close_handle(std::exchange(pidfd, -1));
        return request.error;
    }
    child_pid = pid;
    return 0;
}
#endif

}  // namespace

HashedExecutable hash_executable(std::string_view path, const Sha256Digest& pin_when,
                                 const std::atomic<bool>* withdrawn) {
    HashedExecutable result;
    const auto failed = [&result](int error) {
        result.error = error;
        result.abandoned = error == ECANCELED;
        return std::move(result);
    };
    // The C string would end at the NUL and name another file.
    if (path.find('\0') != std::string_view::npos) return failed(EINVAL);
    const std::string c_path(path);
    // The open itself must not wait (a FIFO with no writer) nor make a terminal the service's own.
    Descriptor file(::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return failed(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return failed(errno);
    // Only a regular file can be a program. Anything else (a device that never ends, a FIFO, a socket, a
    // directory) counts as a file that cannot be opened, and nothing of it is read.
    if (!S_ISREG(status.st_mode)) return failed(S_ISDIR(status.st_mode) ? EISDIR : EACCES);
    // The bytes hashed are the bytes written to the copy, from the same buffer; sealed, nothing can change them.
    if (status.st_size <= copy_while_hashing_limit) {
        Descriptor copy(create_executable_memfd(path));
        bool copied = copy.valid();
        std::size_t copied_bytes = 0;
        // A file that grows while it is read stops being copied at the limit.
        const auto copy_piece = [&](const unsigned char* bytes, std::size_t size) {
            copied_bytes += size;
            copied = copied_bytes <= static_cast<std::size_t>(copy_while_hashing_limit) &&
                     write_all(copy.get(), bytes, size) == 0;
            return copied;
        };
        using PieceSink = std::function<bool(const unsigned char*, std::size_t)>;
        const int error =
            digest_all(file.get(), result.digest, copied ? PieceSink(copy_piece) : PieceSink(), withdrawn);
        if (error != 0) return failed(error);
        if (result.digest != pin_when) return result;
        if (copied && ::fcntl(copy.get(), F_ADD_SEALS, all_seals) == 0) {
            result.pinned = PinnedExecutable(copy.release());
            return result;
        }
    } else {
        // Any other file is just read, however large it is.
        if (const int error = digest_all(file.get(), result.digest, {}, withdrawn); error != 0) return failed(error);
        if (result.digest != pin_when) return result;
    }
    // The allowed program, too large to have been copied while hashed (or the copy failed): copied now, sealed, and
    // hashed again.
    Descriptor copy(create_executable_memfd(path));
    if (!copy.valid()) return failed(errno);
    if (const int error = copy_file(file.get(), copy.get()); error != 0) return failed(error);
    file.reset();
    // Sealed before hashing again, so the digest is of bytes that nobody, through any descriptor, can change any
    // more. If the file changed since it was read, this digest is the one that decides.
    if (::fcntl(copy.get(), F_ADD_SEALS, all_seals) != 0) return failed(errno);
    if (const int error = digest_all(copy.get(), result.digest); error != 0) return failed(error);
    result.pinned = PinnedExecutable(copy.release());
    return result;
}

LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg) {
    LaunchedChild result;
    if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
        result.error = EINVAL;
        return result;
    }
    std::string program(path);
    std::string argument(arg);
    // The copy is always executable; the file must be too, so that the launch fails where one by path would.
    if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        result.error = errno;
        return result;
    }
    if (executable.handle() == no_handle) {  // nothing was pinned
        result.error = EACCES;
        return result;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    char* const argv[] = {program.data(), argument.data(), nullptr};
    std::vector<char*> environment = child_environment();
    SpawnRequest request{
        descriptor_of(executable.handle()), writer.get(), reader.get(), argv, environment.data(), 0, -1};
    int pidfd = -1;
    pid_t pid = 0;
    result.error = spawn(request, pidfd, pid);
    writer.reset();  // the child's copy is the only writer left, so the reader sees the end when it ends
    if (result.error != 0) return result;
    result.child.process = pidfd;
    result.child.group = pid;
    result.process_id = static_cast<std::uint64_t>(pid);
    result.stderr_reader = reader.release();
    return result;
}

void terminate_and_wait(const ChildProcess& child) {
    const int pidfd = descriptor_of(child.process);
    if (pidfd < 0) return;
    siginfo_t info{};
    // The group first, and only while the child is not reaped: its pid, the group's id, cannot be reused before.
    // Nothing but this function reaps the service's children.
    if (child.group > 0 && ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        ::kill(-static_cast<pid_t>(child.group), SIGKILL);
    // Fails only when the child has already ended, which counts as ended. (glibc 2.36's <sys/pidfd.h> cannot be
    // used from C++: it lacks extern "C".)
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

void close_child(const ChildProcess& child) {
    close_handle(child.process);
    close_handle(child.thread);
}

std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor_of(pipe), buffer, size);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        return errno == EPIPE ? 0 : -1;
    }
}

void lower_current_thread_priority() {
    // A thread's own nice value; raising it needs no privilege. A failure leaves the thread as it was.
    constexpr int background_nice = 10;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), background_nice);
}

int PipeReader::open(NativeHandle pipe) {
    pipe_ = pipe;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return errno;
    waker_ = wake;
    return 0;
}

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    const int pipe = descriptor_of(pipe_);
    if (!draining_) {
        pollfd waits[] = {{pipe, POLLIN, 0}, {descriptor_of(waker_), POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0)
            if (errno != EINTR) return -1;
        if (waits[1].revents != 0) {
            // What the pipe holds now is the most that is still read: a writer that goes on cannot hold the
            // capture.
            int available = 0;
            if (::ioctl(pipe, FIONREAD, &available) != 0) available = 0;
            drain_left_ = static_cast<std::size_t>(available);
            draining_ = true;
        }
    }
    if (draining_) {
        if (drain_left_ == 0) return 0;
        size = std::min(size, drain_left_);
    }
    // Does not wait: the pipe is readable, or holds at least the bytes still to drain (this is its only reader).
    const std::ptrdiff_t got = read_pipe(pipe_, buffer, size);
    if (draining_ && got > 0) drain_left_ -= static_cast<std::size_t>(got);
    return got;
}

void PipeReader::stop_waiting() {
    stopping_ = true;
    const int wake = descriptor_of(waker_);
    const std::uint64_t one = 1;
    if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
        // Only an overflowing count fails, and the count already wakes the reader.
    }
}

void PipeReader::close() {
    close_handle(std::exchange(pipe_, no_handle));
    close_handle(waker_.exchange(no_handle));
}

void close_handle(NativeHandle handle) {
    if (handle == no_handle) return;
    // EBADF means a descriptor was closed twice: the second close may have hit one that another thread reopened.
    if (::close(descriptor_of(handle)) != 0 && errno == EBADF)
        fatal_error("fatal error: a descriptor was closed that was not open");
}

}  // namespace quorvan::os
