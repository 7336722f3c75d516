// Launching and ending the child on Linux: the child runs what hashing pinned (executable_pinning.cpp), the sealed
// copy or the file itself in its protected folder, through its descriptor, as a pidfd, with its standard error on a
// pipe. Executing the verified file's own descriptor leaves no moment at which its path could name another file,
// and /proc/self/exe, from which the loader takes `$ORIGIN`, still names its folder.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/descriptor.hpp"
#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "os/text.hpp"

namespace quorvan::os {

namespace {

// pthread_sigmask fails only for arguments it cannot be given here: a broken invariant, not a failed launch.
enum class LaunchFault { cannot_block_signals = 1, cannot_restore_signals };

class LaunchFaultCategory final : public FaultCategory {
public:
    const char* name() const noexcept override { return "launch"; }
    std::string message(int fault) const override {
        return static_cast<LaunchFault>(fault) == LaunchFault::cannot_block_signals
                   ? "cannot block signals for a launch"
                   : "cannot restore the signal mask after a launch";
    }
};

std::error_code fault(LaunchFault which) {
    static const LaunchFaultCategory category;
    return {static_cast<int>(which), category};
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

// Runs `start` with every signal blocked in this thread: no handler of the service may run in the child before the
// child has reset the dispositions. A fault when the mask cannot be set (`start` does not run) or restored.
template <class Start>
std::error_code with_signals_blocked(Start start) {
    sigset_t all_signals;
    sigset_t previous_mask;
    sigfillset(&all_signals);
    if (pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask) != 0)
        return fault(LaunchFault::cannot_block_signals);
    start();
    if (pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr) != 0) return fault(LaunchFault::cannot_restore_signals);
    return {};
}

// A child that ended before or in its exec, or whose launch met a fault: collected, so that no zombie stays behind.
std::error_code collect_failed_child(int pidfd, std::error_code error) {
    terminate_and_wait(ChildProcess{pidfd, no_handle});
    close_handle(pidfd);
    return error;
}

struct Spawned {
    std::error_code error;  // of the clone or fork, or of the child's exec
    int pidfd = -1;
    pid_t pid = 0;
};

#ifdef QUORVAN_LAUNCH_BY_FORK
// ThreadSanitizer cannot follow a child that runs in the service's memory (it reports races in whatever the
// suspended thread touched and can hang), so its builds fork instead: slower, the same child. The child reports
// a failed exec through a close-on-exec pipe, which an exec that succeeds closes without a word.
Spawned spawn(SpawnRequest& request) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {last_system_error()};
    UniqueDescriptor error_reader(ends[0]);
    // Above the standard descriptors, which the child rearranges.
    UniqueDescriptor error_writer(ends[1] > STDERR_FILENO ? ends[1] : ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    if (ends[1] <= STDERR_FILENO) close_handle(ends[1]);
    if (!error_writer.valid()) return {last_system_error()};
    request.error_writer = error_writer.get();
    pid_t pid = -1;
    int fork_error = 0;
    const std::error_code mask_fault = with_signals_blocked([&] {
        pid = ::fork();
        fork_error = errno;
        if (pid == 0) run_child(&request);
    });
    if (pid < 0) return {mask_fault ? mask_fault : system_error(fork_error)};
    error_writer.reset();
    // Nothing in the service waits for any child but by its pidfd, so the pid still names this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) {  // out of descriptors, say: the launch fails and leaves no child
        const std::error_code error = last_system_error();
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {mask_fault ? mask_fault : error};
    }
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(error_reader.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (mask_fault) return {collect_failed_child(pidfd, mask_fault)};
    if (got > 0) return {collect_failed_child(pidfd, system_error(child_error))};
    return {{}, pidfd, pid};
}
#else
// Starts the child: its pidfd and pid, or the error of the clone or of the child's exec.
Spawned spawn(SpawnRequest& request) {
    // The child runs here until its exec; the parent thread is suspended meanwhile (CLONE_VFORK).
    alignas(16) unsigned char child_stack[32 * 1024];
    int pid = -1;
    int pidfd = -1;
    int clone_error = 0;
    const std::error_code mask_fault = with_signals_blocked([&] {
        // CLONE_PIDFD makes the pidfd with the process, so no other waiter can reap it and reuse its pid first.
        pid = ::clone(run_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                      &request, &pidfd);
        clone_error = errno;
    });
    if (pid < 0) return {mask_fault ? mask_fault : system_error(clone_error)};
    if (mask_fault) return {collect_failed_child(pidfd, mask_fault)};
    if (request.error != 0) return {collect_failed_child(pidfd, system_error(request.error))};
    return {{}, pidfd, pid};
}
#endif

}  // namespace

LaunchedChild launch_child_process(const PinnedExecutable& executable, std::string_view path, std::string_view arg) {
    if (holds_nul(path) || holds_nul(arg)) return launch_failure(system_error(EINVAL));
    std::string program(path);
    std::string argument(arg);
    if (executable.handle() == no_handle) return launch_failure(system_error(EACCES));  // nothing was pinned
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return launch_failure(last_system_error());
    UniqueDescriptor reader(ends[0]);
    UniqueDescriptor writer(ends[1]);
    char* const argv[] = {program.data(), argument.data(), nullptr};
    std::vector<char*> environment = child_environment();
    SpawnRequest request{
        descriptor_of(executable.handle()), writer.get(), reader.get(), argv, environment.data(), 0, -1};
    const Spawned spawned = spawn(request);
    writer.reset();  // the child's copy is the only writer left, so the reader sees the end when it ends
    if (spawned.error) return launch_failure(spawned.error);
    LaunchedChild result;
    result.child.process = spawned.pidfd;
    result.child.group = spawned.pid;
    result.process_id = static_cast<std::uint64_t>(spawned.pid);
    result.stderr_reader = reader.release();
    return result;
}

std::string signal_name(std::uint32_t signal) {
    const char* const name =
        signal < static_cast<std::uint32_t>(NSIG) ? ::sigabbrev_np(static_cast<int>(signal)) : nullptr;
    return name != nullptr ? std::string("SIG") + name : std::string();
}

bool terminate_child(const ChildProcess& child) {
    const int pidfd = descriptor_of(child.process);
    if (pidfd < 0) return false;
    siginfo_t info{};
    // The group first, and only while the child is not collected: its pid, the group's id, cannot be reused before.
    // Nothing but collect_child collects the service's children. A child that has ended shows its pid here.
    const bool collected = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
    if (child.group > 0 && !collected) ::kill(-static_cast<pid_t>(child.group), SIGKILL);
    // Fails only when the child has already ended, which counts as ended. (glibc 2.36's <sys/pidfd.h> cannot be
    // used from C++: it lacks extern "C".)
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    return !collected && info.si_pid == 0;
}

std::optional<ChildExit> wait_for_child_end(const ChildProcess& child, std::chrono::milliseconds patience) {
    const int pidfd = descriptor_of(child.process);
    if (pidfd < 0) return ChildExit{};
    // A pidfd is readable once its process has ended, and stays so.
    if (!readable_within(pidfd, patience)) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return std::nullopt;
    const bool by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return ChildExit{by_signal, static_cast<std::uint32_t>(info.si_status)};
}

void collect_child(const ChildProcess& child) {
    const int pidfd = descriptor_of(child.process);
    if (pidfd < 0) return;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
}

void terminate_and_wait(const ChildProcess& child) {
    const int pidfd = descriptor_of(child.process);
    if (pidfd < 0) return;
    terminate_child(child);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

void close_child(const ChildProcess& child) {
    close_handle(child.process);
    close_handle(child.thread);
}

void lower_current_thread_priority() {
    // A thread's own nice value; raising it needs no privilege. A failure leaves the thread as it was.
    constexpr int background_nice = 10;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), background_nice);
}

}  // namespace quorvan::os
