// A child's keeper on Linux (os/output_keeper.hpp): the executable quorvan-output-keeper, started with posix_spawn
// and the descriptors linux/keeper_protocol.hpp names, and its channel, a Unix socket in the runtime directory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/descriptor.hpp"
#include "linux/keeper_protocol.hpp"
#include "linux/runtime_directory.hpp"
#include "os/output_keeper.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

namespace {

namespace protocol = keeper_protocol;

constexpr std::string_view keeper_program = "quorvan-output-keeper";

// The keeper's executable, opened once: in the package it lies in ../libexec/quorvan beside the service's folder, in
// the build tree beside the service. Only those places are trusted, never PATH: they are as protected as the
// service's own executable. -1 when neither holds a keeper that only its owner (root or the service's account) can
// change.
int open_keeper_executable() {
    std::array<char, PATH_MAX> own{};
    const ssize_t length = ::readlink("/proc/self/exe", own.data(), own.size() - 1);
    if (length <= 0) return -1;
    std::string folder(own.data(), static_cast<std::size_t>(length));
    folder.erase(folder.rfind('/') + 1);
    for (const std::string& candidate :
         {folder + "../libexec/quorvan/" + std::string(keeper_program), folder + std::string(keeper_program)}) {
        const int file = ::open(candidate.c_str(), O_PATH | O_CLOEXEC);
        if (file < 0) continue;
        struct stat status {};
        if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0 &&
            (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (status.st_uid == 0 || status.st_uid == ::geteuid()))
            return file;
        ::close(file);
    }
    return -1;
}

int keeper_executable() {
    static const int descriptor = open_keeper_executable();
    return descriptor;
}

std::string channel_name(const ProcessIdentity& child) {
    return "keeper-" + std::to_string(child.process_id) + "-" + std::to_string(child.start_time);
}

// The address of `name` in the folder `folder` is open on: through /proc, so that a long runtime directory never
// outgrows sun_path.
bool channel_address(int folder, const std::string& name, sockaddr_un& address) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    if (path.size() >= sizeof address.sun_path) return false;
    address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    return true;
}

// The keeper's channel, bound and not yet listening: the keeper listens itself, so that a run that connects finds
// the keeper's credentials on it (SO_PEERCRED names whoever called listen), not those of the run that made it. Only
// the service's account may connect to it. -1 without a runtime directory or when it cannot be made (the keeper is
// then still the pipe's reader, and keeps its output for nobody).
int open_channel_socket(const ProcessIdentity& child) {
    const UniqueDescriptor folder(open_runtime_directory());
    if (!folder.valid()) return -1;
    const std::string name = channel_name(child);
    sockaddr_un address;
    if (!channel_address(folder.get(), name, address)) return -1;
    UniqueDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return -1;
    // A socket left by a keeper whose child had the same identity cannot be: identities are not reused.
    ::unlinkat(folder.get(), name.c_str(), 0);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    if (::fchmodat(folder.get(), name.c_str(), 0600, 0) != 0) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        return -1;
    }
    return listener.release();
}

void remove_channel(const ProcessIdentity& child) {
    const UniqueDescriptor folder(open_runtime_directory());
    if (folder.valid()) ::unlinkat(folder.get(), channel_name(child).c_str(), 0);
}

// Descriptors this file opened and owns for a while: closed when they go, unless released.
using Descriptors = std::vector<UniqueDescriptor>;

// `descriptor`, or a copy of it above the numbers the keeper's descriptors take, so that placing one never
// overwrites another still to be placed. Copies go to `copies`.
int above_protocol_numbers(int descriptor, Descriptors& copies) {
    if (descriptor < 0 || descriptor > protocol::first_other_descriptor) return descriptor;
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, protocol::first_other_descriptor + 1);
    if (copy >= 0) copies.emplace_back(copy);
    return copy;
}

// Starts the keeper with its descriptors in place; its pid, or the error.
struct Started {
    std::error_code error;
    pid_t pid = 0;
};

Started spawn_keeper(int pipe, int channel, int listener, int child, std::uint64_t child_pid) {
    const int executable = keeper_executable();
    if (executable < 0) return {system_error(ENOENT)};
    Descriptors copies;
    const int placed[][2] = {{above_protocol_numbers(pipe, copies), protocol::pipe_descriptor},
                             {above_protocol_numbers(channel, copies), protocol::channel_descriptor},
                             {above_protocol_numbers(listener, copies), protocol::listener_descriptor},
                             {above_protocol_numbers(child, copies), protocol::child_descriptor},
                             {above_protocol_numbers(executable, copies), protocol::first_other_descriptor}};
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions)) return {system_error(error)};
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return {system_error(error)};
    }
    int error = 0;
    // The standard descriptors lead nowhere: the keeper outlives the service, and holding the service's standard
    // error (a journal stream, a test's pipe) would keep it open after the service's end.
    error = error ? error : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    error = error ? error : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    error = error ? error : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A number left empty is closed, so that nothing of the service's sits where the keeper looks.
    for (const auto& [from, to] : placed) {
        if (error) break;
        error = from >= 0 ? posix_spawn_file_actions_adddup2(&actions, from, to)
                          : posix_spawn_file_actions_addclose(&actions, to);
    }
    // Nothing else of the service's: not its listening socket, its rings, its journal socket.
    error = error ? error : posix_spawn_file_actions_addclosefrom_np(&actions, protocol::first_other_descriptor + 1);
    sigset_t no_signals;
    sigset_t every_signal;
    sigemptyset(&no_signals);
    sigfillset(&every_signal);
    error = error ? error : posix_spawnattr_setsigmask(&attributes, &no_signals);
    error = error ? error : posix_spawnattr_setsigdefault(&attributes, &every_signal);
    // A process group of its own, like the child's: a signal to the service's group (Ctrl-C in a terminal) is not
    // for the keeper.
    error = error ? error : posix_spawnattr_setpgroup(&attributes, 0);
    error = error ? error
                  : posix_spawnattr_setflags(&attributes,
                                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    if (!error) {
        std::string program(keeper_program);
        std::string child_id = std::to_string(child_pid);
        char* argv[] = {program.data(), child_id.data(), nullptr};
        char* envp[] = {nullptr};
        const std::string through = "/proc/self/fd/" + std::to_string(protocol::first_other_descriptor);
        error = ::posix_spawn(&pid, through.c_str(), &actions, &attributes, argv, envp);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error) return {system_error(error)};
    return {{}, pid};
}

// The process id behind a pidfd, from its fdinfo; 0 when it cannot be read.
pid_t pid_of(int pidfd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const UniqueDescriptor info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info.valid()) return 0;
    char text[512];
    const ssize_t got = ::read(info.get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* field = std::strstr(text, "\nPid:");
    if (field == nullptr) return 0;
    return static_cast<pid_t>(std::strtol(field + 5, nullptr, 10));
}

// Waits for `descriptor` to become readable until `deadline`; false when the time is up or it fails.
bool readable_by(int descriptor, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{descriptor, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Receives the hand-over's header and descriptors; the descriptors go to `received`.
bool receive_header(int connection, protocol::HandoverHeader& header, Descriptors& received,
                    std::chrono::steady_clock::time_point deadline) {
    auto* bytes = reinterpret_cast<char*>(&header);
    std::size_t filled = 0;
    while (filled < sizeof header) {
        if (!readable_by(connection, deadline)) return false;
        iovec part{bytes + filled, sizeof header - filled};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(item) + i * sizeof(int), sizeof descriptor);
                received.emplace_back(descriptor);
            }
        }
        // More descriptors than fit were cut off by the kernel: not a keeper of this protocol.
        if ((message.msg_flags & MSG_CTRUNC) != 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

bool receive_held(int connection, std::string& held, std::chrono::steady_clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < held.size()) {
        if (!readable_by(connection, deadline)) return false;
        const ssize_t got = ::recv(connection, held.data() + filled, held.size() - filled, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

KeeperHandover refused(std::error_code error) {
    KeeperHandover nothing;
    nothing.error = error;
    return nothing;
}

KeeperHandover receive_handover(const ProcessIdentity& child, std::size_t max_held_bytes,
                                std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const UniqueDescriptor folder(open_runtime_directory());
    if (!folder.valid()) return refused(system_error(ENOENT));
    sockaddr_un address;
    if (!channel_address(folder.get(), channel_name(child), address)) return refused(system_error(ENAMETOOLONG));
    UniqueDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) return refused(last_system_error());
    // Never waits: a keeper that does not accept yet (it notices first that the run before has ended) leaves the
    // connection in its backlog, and the hand-over comes once it does.
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return refused(last_system_error());
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return refused(last_system_error());
    // Only the service's own account could have made the socket, and only its keeper is let hand over a pipe.
    if (peer.uid != ::geteuid()) return refused(system_error(EPERM));
    protocol::HandoverHeader header;
    Descriptors received;
    if (!receive_header(connection.get(), header, received, deadline)) return refused(system_error(ETIMEDOUT));
    if (header.magic != protocol::handover_magic || header.version != protocol::handover_version ||
        header.output_bytes > max_held_bytes || received.size() != 2)
        return refused(system_error(EPROTO));
    struct stat pipe_status {};
    if (::fstat(received[0].get(), &pipe_status) != 0 || !S_ISFIFO(pipe_status.st_mode))
        return refused(system_error(EPROTO));
    // The pidfd must name the very process at the other end of the channel.
    if (pid_of(received[1].get()) != peer.pid) return refused(system_error(EPROTO));
    KeeperHandover handover;
    handover.held_output.resize(static_cast<std::size_t>(header.output_bytes));
    if (!receive_held(connection.get(), handover.held_output, deadline)) return refused(system_error(ETIMEDOUT));
    handover.stderr_reader = received[0].release();
    handover.keeper = {received[1].release(), connection.release(), false, child};
    return handover;
}

}  // namespace

void prepare_output_keepers() { keeper_executable(); }

KeeperLaunch launch_output_keeper(const LaunchedChild& launched) {
    const Result<ProcessIdentity> identity = identity_of_child(launched);
    if (identity.error) return {identity.error, {}};
    const ProcessIdentity& child = identity.value;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {last_system_error(), {}};
    UniqueDescriptor ours(ends[0]);
    UniqueDescriptor theirs(ends[1]);
    const UniqueDescriptor listener(open_channel_socket(child));
    const Started started = spawn_keeper(descriptor_of(launched.stderr_reader), theirs.get(), listener.get(),
                                         descriptor_of(launched.child.process), launched.process_id);
    if (started.error) {
        remove_channel(child);
        return {started.error, {}};
    }
    // Nothing in the service waits for any child but by its pidfd, so the pid still names the keeper.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0U));
    if (process < 0) {
        const std::error_code error = last_system_error();
        ::kill(started.pid, SIGKILL);
        while (::waitpid(started.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        remove_channel(child);
        return {error, {}};
    }
    KeeperLaunch result;
    result.keeper = {process, ours.release(), true, child};
    return result;
}

KeeperHandover take_over_from_keeper(const ProcessIdentity& child, std::size_t max_held_bytes,
                                     std::chrono::milliseconds patience) {
    KeeperHandover handover = receive_handover(child, max_held_bytes, patience);
    // A channel that handed nothing over serves no later run either: its keeper has ended, or goes with its child.
    if (handover.error) remove_channel(child);
    return handover;
}

std::error_code hand_back_to_keeper(OutputKeeper& keeper, std::string_view read_output,
                                    std::chrono::steady_clock::time_point deadline) {
    const int connection = descriptor_of(keeper.channel);
    if (connection < 0) return system_error(ENOTCONN);
    protocol::ReturnHeader header;
    header.output_bytes = read_output.size();
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message.append(read_output);
    std::error_code error;
    for (std::size_t sent = 0; sent < message.size() && !error;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd room{connection, POLLOUT, 0};
        const int ready = left.count() > 0 ? ::poll(&room, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            error = ready == 0 ? system_error(ETIMEDOUT) : last_system_error();
            break;
        }
        const ssize_t count =
            ::send(connection, message.data() + sent, message.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count < 0) error = last_system_error();
        if (count > 0) sent += static_cast<std::size_t>(count);
    }
    // Closed either way: the keeper reads the pipe from here on, and holds what came.
    close_handle(std::exchange(keeper.channel, no_handle));
    return error;
}

void end_output_keeper(OutputKeeper& keeper, std::chrono::milliseconds patience) {
    const int process = descriptor_of(std::exchange(keeper.process, no_handle));
    if (process < 0) return;
    // Fails only when the keeper has already ended, which counts as ended.
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0U);
    pollfd ended{process, POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(patience.count())) < 0 && errno == EINTR) {
    }
    // This run's own keeper is collected here; one an earlier run started is its new parent's to collect.
    siginfo_t info{};
    if (keeper.launched_here) ::waitid(P_PIDFD, static_cast<id_t>(process), &info, WEXITED | WNOHANG);
    close_handle(process);
    close_handle(std::exchange(keeper.channel, no_handle));
    remove_channel(keeper.child);
}

}  // namespace quorvan::os
