// The keeper of one child's standard error (os/output_keeper.hpp says what the service does with it). The service
// starts one beside each child it launches, with a copy of the pipe's reading end, so that the child never writes
// into a pipe without a reader, which would end it with SIGPIPE once the service has ended. The keeper reads the pipe
// only while no run of the service does, holds the newest of it within kept_output_lines and kept_output_bytes, and
// hands the pipe and what it holds to the next run that connects. A run that ends while the child runs on gives it
// back what it read (keeper_protocol::ReturnHeader), which it holds the same way. It ends when its child ends while a
// run holds its connection; a child that ends while none does leaves what the keeper holds to the next run, for at
// most kept_after_child_end (the keeper ends at once when it holds nothing, or no run could reach it).
//
// One thread, one poll loop, no allocation after start. It takes its descriptors by number
// (linux/keeper_protocol.hpp) and reads no arguments: the one it is given, the child's pid, names it in `ps`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "hub/supervision/output_capture.hpp"
#include "keeper/held_output.hpp"
#include "keeper/returned_output.hpp"
#include "linux/keeper_protocol.hpp"

namespace {

namespace protocol = quorvan::os::keeper_protocol;

constexpr std::size_t read_size = quorvan::capture_read_size;

// The service starts the keeper with standard error on /dev/null; a keeper started by hand reports here.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quorvan-output-keeper: %s: %s\n", what, std::strerror(errno));
    std::_Exit(1);
}

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) >= 0; }

// Whether the connected peer runs as this process's own account: only the service's account may take the pipe.
bool peer_is_own_account(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Sends the hand-over whole within the protocol's timeout; false when the run did not take it.
bool hand_over(int connection, int own_process, std::string_view held) {
    const timeval patience{protocol::handover_send_timeout_ms / 1000,
                           (protocol::handover_send_timeout_ms % 1000) * 1000};
    if (::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0) return false;
    protocol::HandoverHeader header;
    header.output_bytes = held.size();
    iovec parts[] = {{&header, sizeof header}, {const_cast<char*>(held.data()), held.size()}};
    const int passed[] = {protocol::pipe_descriptor, own_process};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = held.empty() ? 1 : 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof passed);
    std::memcpy(CMSG_DATA(rights), passed, sizeof passed);
    ssize_t sent = 0;
    while ((sent = ::sendmsg(connection, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < static_cast<ssize_t>(sizeof header)) return false;
    // The rest of what is held, after the first part the socket took.
    std::size_t done = static_cast<std::size_t>(sent) - sizeof header;
    while (done < held.size()) {
        const ssize_t more = ::send(connection, held.data() + done, held.size() - done, MSG_NOSIGNAL);
        if (more < 0 && errno == EINTR) continue;
        if (more <= 0) return false;
        done += static_cast<std::size_t>(more);
    }
    return true;
}

}  // namespace

int main() {
    // Nothing of the service beyond what the protocol names, should the service have left more open.
    ::syscall(SYS_close_range, protocol::first_other_descriptor, ~0U, 0U);
    // A run that leaves mid-hand-over is an error of that send, not the keeper's end.
    ::signal(SIGPIPE, SIG_IGN);
    if (!is_open(protocol::pipe_descriptor) || !is_open(protocol::child_descriptor))
        fail("started without the pipe or the child");
    const int own_process = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0U));
    if (own_process < 0) fail("cannot name itself to the service");
    int connection = is_open(protocol::channel_descriptor) ? protocol::channel_descriptor : -1;
    // Listened on here, not by the service: a run that connects then finds the keeper's own credentials on it.
    const int listener = is_open(protocol::listener_descriptor) &&
                                 ::listen(protocol::listener_descriptor, protocol::channel_backlog) == 0
                             ? protocol::listener_descriptor
                             : -1;
    quorvan::keeper::HeldOutput held(quorvan::kept_output_lines, quorvan::kept_output_bytes);
    const std::unique_ptr<char[]> buffer(new char[read_size]);
    bool pipe_ended = false;
    quorvan::keeper::ReturnedOutput<protocol::ReturnHeader> returned(quorvan::kept_output_bytes);
    // Once the child has ended while no run held the connection, what the keeper holds waits for the next run until
    // `hold_until`, set anew whenever a run lets go.
    bool child_ended = false;
    std::chrono::steady_clock::time_point hold_until;

    for (;;) {
        // While a run holds the connection, that run reads the pipe: the keeper only watches the child and the run.
        pollfd waits[3] = {{child_ended ? -1 : protocol::child_descriptor, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (connection >= 0) {
            waits[1] = {connection, POLLIN, 0};
        } else {
            if (!pipe_ended) waits[1] = {protocol::pipe_descriptor, POLLIN, 0};
            if (listener >= 0) waits[2] = {listener, POLLIN, 0};
        }
        int timeout = -1;
        if (child_ended && connection < 0) {
            // Done once nothing is left for a run to take, nor will be, or no run could come for it.
            if ((pipe_ended && held.text().empty()) || listener < 0) return 0;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(hold_until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(waits, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait");
        }
        if (ready == 0) continue;  // the hold is over, as the next turn finds
        if (waits[0].revents != 0) {
            // A run that holds the connection has read the pipe itself, and reads what is left.
            if (connection >= 0) return 0;
            child_ended = true;
            hold_until = std::chrono::steady_clock::now() + quorvan::kept_after_child_end;
            continue;
        }
        if (connection >= 0) {
            if (waits[1].revents == 0) continue;
            // The run sends only what it gives back as it ends; the end of the connection is the run's end, in
            // whatever way it ended.
            const ssize_t got = ::recv(connection, buffer.get(), read_size, MSG_DONTWAIT);
            if (got > 0) returned.receive({buffer.get(), static_cast<std::size_t>(got)}, held);
            if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) continue;
            returned.end(held);
            ::close(connection);
            connection = -1;
            if (child_ended) hold_until = std::chrono::steady_clock::now() + quorvan::kept_after_child_end;
            continue;
        }
        if (waits[1].revents != 0) {
            // Only what the pipe holds, so that the read never waits: the descriptor is shared with the runs of the
            // service, and its blocking mode with it.
            int available = 0;
            if (::ioctl(protocol::pipe_descriptor, FIONREAD, &available) != 0) available = 0;
            if (available == 0) {
                // Every writer has closed it; the child may still run.
                pipe_ended = (waits[1].revents & (POLLHUP | POLLERR)) != 0;
            } else {
                const ssize_t got = ::read(protocol::pipe_descriptor, buffer.get(),
                                           std::min<std::size_t>(static_cast<std::size_t>(available), read_size));
                if (got > 0) held.append({buffer.get(), static_cast<std::size_t>(got)});
            }
        }
        if (waits[2].revents != 0) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) continue;
            if (peer_is_own_account(accepted) && hand_over(accepted, own_process, held.text())) {
                held.clear();
                connection = accepted;
            } else {
                ::close(accepted);
            }
        }
    }
}
