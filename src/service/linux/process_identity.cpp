// Finding a process again on Linux: a pidfd names one process for as long as it is held, and /proc gives the
// process's start time, which tells it from a later process that was given the same id.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <string>

#include "linux/descriptor.hpp"
#include "os/child_record.hpp"
#include "os/system_error.hpp"
#include "os/text.hpp"

namespace quorvan::os {

namespace {

// Field 22 of /proc/PID/stat; the process's name (field 2, in parentheses) may itself hold blanks and parentheses,
// so the fields are counted from after its last ')'.
std::optional<std::uint64_t> start_time_in_stat(std::string_view stat) {
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(name_end + 1);
    // Fields 3 to 21 come before it.
    for (int field = 3; field <= 21; ++field) {
        const std::size_t start = skip_any_of(rest, 0, " ");
        if (start == rest.size()) return std::nullopt;
        const std::size_t end = rest.find(' ', start);
        if (end == std::string_view::npos) return std::nullopt;
        rest = rest.substr(end);
    }
    rest = rest.substr(skip_any_of(rest, 0, " "));
    std::uint64_t ticks = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (error != std::errc() || stop == rest.data() || (stop != rest.data() + rest.size() && *stop != ' '))
        return std::nullopt;
    return ticks;
}

// The start time of the process behind `pidfd`, whose id is `pid`. /proc/PID is opened first; the process is then
// checked to be still there (not yet collected, so the id is still its own), which makes the opened folder its
// folder, whatever happens to the id after.
std::optional<std::uint64_t> start_time_through(int pidfd, pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const int process_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process_folder < 0) return std::nullopt;
    std::optional<std::uint64_t> ticks;
    // Signal 0 only checks: it fails once the process is collected, or when this service may not signal it.
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) == 0) {
        const int stat_file = ::openat(process_folder, "stat", O_RDONLY | O_CLOEXEC);
        if (stat_file >= 0) {
            char buffer[1024];
            ssize_t got = 0;
            while ((got = ::read(stat_file, buffer, sizeof buffer)) < 0 && errno == EINTR) {
            }
            if (got > 0) ticks = start_time_in_stat(std::string_view(buffer, static_cast<std::size_t>(got)));
            ::close(stat_file);
        }
    }
    ::close(process_folder);
    return ticks;
}

// The id of the process a pidfd names, as /proc/self/fdinfo shows it: 0 when it cannot be read, -1 once the
// process has been collected.
pid_t pid_behind(int pidfd) {
    const std::string info = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const int file = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(file, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    ::close(file);
    if (got <= 0) return 0;
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    const std::size_t field = text.find("\nPid:\t");
    if (field == std::string_view::npos) return 0;
    const std::string_view digits = text.substr(field + 6);
    int pid = 0;
    const char* const begin = digits.data() + (digits.starts_with('-') ? 1 : 0);
    const auto [stop, error] = std::from_chars(begin, digits.data() + digits.size(), pid);
    if (error != std::errc() || stop == begin) return 0;
    return digits.starts_with('-') ? -pid : pid;
}

}  // namespace

Result<ProcessIdentity> identity_of_child(const LaunchedChild& launched) {
    if (launched.child.process == no_handle || launched.process_id == 0 || launched.process_id > INT_MAX)
        return {system_error(EINVAL)};
    // The call that failed leaves its errno; a stat line that cannot be read leaves none, and counts as EIO.
    errno = 0;
    const auto started =
        start_time_through(static_cast<int>(launched.child.process), static_cast<pid_t>(launched.process_id));
    if (!started) return {last_system_error()};
    return {{}, ProcessIdentity{launched.process_id, *started}};
}

NativeHandle open_same_process(const ProcessIdentity& identity) {
    if (identity.process_id == 0 || identity.process_id > INT_MAX) return no_handle;
    const pid_t pid = static_cast<pid_t>(identity.process_id);
    if (pid == ::getpid()) return no_handle;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) return no_handle;
    if (start_time_through(pidfd, pid) != identity.start_time) {
        ::close(pidfd);
        return no_handle;
    }
    return pidfd;
}

void terminate_adopted(NativeHandle process) {
    const int pidfd = static_cast<int>(process);
    if (pidfd < 0) return;
    // What the child started is in the process group it leads. Its id names that group only while the child is still
    // there (an id that a process holds is given to no other), so the group is signalled only when the pidfd says
    // the child has not ended and the child still leads its group; the child itself then by its pidfd.
    const pid_t pid = pid_behind(pidfd);
    if (pid > 0 && !readable_within(pidfd, std::chrono::milliseconds(0)) && ::getpgid(pid) == pid)
        ::kill(-pid, SIGKILL);
    // Fails only when the process has already ended, which counts as ended.
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
}

bool wait_for_adopted_end(NativeHandle process, std::chrono::milliseconds patience) {
    const int pidfd = static_cast<int>(process);
    if (pidfd < 0) return true;
    // Its parent is another process now (the service manager, or init): waitid cannot collect it from here, but
    // its pidfd becomes readable once it has ended.
    return readable_within(pidfd, patience);
}

void terminate_adopted_and_wait(NativeHandle process) {
    const int pidfd = static_cast<int>(process);
    if (pidfd < 0) return;
    terminate_adopted(process);
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace quorvan::os
