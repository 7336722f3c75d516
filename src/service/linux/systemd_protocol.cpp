/*
 * Talks to the service manager and the journal in Unix datagrams, and takes over and checks
 * sockets inherited at start. notify and send_to_journal each build an address with unix_address
 * and open a socket of their own per call, so they share no state but the environment. An entry
 * the journal's socket refuses as too large goes a second way, as a descriptor.
 * take_passed_sockets removes the variables it reads, so only its first call can find sockets, and
 * it must not run while another thread uses the environment.
 */
#include "linux/systemd_protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "linux/descriptor.hpp"
#include "os/system_error.hpp"

namespace quorvan::systemd {

namespace {

constexpr std::string_view default_journal_socket = "/run/systemd/journal/socket";

// Every send: a full queue fails at once (EAGAIN) instead of waiting, and a peer gone raises no SIGPIPE.
constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;

using os::last_system_error;
using os::system_error;
using os::UniqueDescriptor;

// A Unix datagram address from a path, or from "@name" for the abstract namespace. Returns its length, or 0 when the
// name cannot be one.
socklen_t unix_address(std::string_view name, sockaddr_un& address) {
    // The zeroed structure also supplies the NUL after a path, since the size check below leaves
    // at least one byte of sun_path unused.
    address = {};
    address.sun_family = AF_UNIX;
    if (name.empty() || (name[0] != '/' && name[0] != '@') || name.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length leaves out the terminating NUL: in an abstract name every counted byte belongs to
    // the name, so an extra zero would name another socket. "@abc" gives 2 + 4 = 6, its '@'
    // already replaced by a zero byte.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

// A whole decimal number, nothing around it.
bool parse_number(const char* text, long& value) {
    // An unset variable arrives here as null, so callers can pass the result of getenv unchecked.
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // "12x" is refused because parsing stops at the x, and a number too large for long sets the
    // error. A minus sign is accepted, so the caller has to check the range.
    return error == std::errc() && stop == end && stop != text;
}

// Passes the entry in a sealed memfd, the protocol's way for an entry larger than a datagram.
std::error_code send_journal_memfd(int socket, const sockaddr_un& address, socklen_t address_size,
                                   std::string_view datagram) {
    const UniqueDescriptor memfd(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memfd.valid()) return last_system_error();
    for (std::size_t written = 0; written < datagram.size();) {
        const ssize_t count = ::write(memfd.get(), datagram.data() + written, datagram.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return last_system_error();
        // Without this, a write that makes no progress would repeat forever.
        if (count == 0) return system_error(EIO);
        written += static_cast<std::size_t>(count);
    }
    // Sealing has to follow the last write, which F_SEAL_WRITE would refuse.
    if (::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return last_system_error();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // No data buffer is set: the descriptor in the control data is all that is sent.
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address);
    message.msg_namelen = address_size;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int descriptor = memfd.get();
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    // A sent descriptor keeps the file alive in the message, so closing ours on return does not
    // lose the entry.
    return ::sendmsg(socket, &message, send_flags) >= 0 ? std::error_code() : last_system_error();
}

}  // namespace

std::error_code notify(std::string_view state, std::chrono::milliseconds patience) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return system_error(EDESTADDRREQ);
    sockaddr_un address;
    const socklen_t address_size = unix_address(name, address);
    if (address_size == 0) return system_error(EAFNOSUPPORT);
    const UniqueDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return last_system_error();
    // Connected, the socket polls writable once the manager's queue has room again.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0)
        return last_system_error();
    // With a patience of 0 the state is still sent once; a full queue then returns EAGAIN without
    // polling.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::send(socket.get(), state.data(), state.size(), send_flags) >= 0) return {};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return last_system_error();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return system_error(EAGAIN);
        // The result of poll does not matter, as the loop sends again and the time left decides.
        // The cast above rounds down, so the added millisecond keeps poll from waking early: 2.7
        // ms left becomes 2, and poll waits 3.
        pollfd writable{socket.get(), POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()) + 1);
    }
}

int take_passed_sockets() {
    long for_process = 0;
    long count = 0;
    // Both values are parsed before the variables are removed below, which happens even when the
    // sockets are meant for another process.
    const bool ours = parse_number(std::getenv("LISTEN_PID"), for_process) && for_process == ::getpid() &&
                      parse_number(std::getenv("LISTEN_FDS"), count) && count > 0 && count < 4096;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours) return 0;
    // A count of 2 marks descriptors 3 and 4.
    for (int descriptor = first_passed_socket; descriptor < first_passed_socket + count; ++descriptor)
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return static_cast<int>(count);
}

bool is_listening_on(int socket, const sockaddr_in& address) {
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
    size = sizeof listening;
    if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 1) return false;
    sockaddr_in bound{};
    size = sizeof bound;
    // getsockname reports the address's real size even when it was cut to fit, so an IPv6 socket
    // fails here.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || size != sizeof bound) return false;
    return bound.sin_family == AF_INET && bound.sin_port == address.sin_port &&
           bound.sin_addr.s_addr == address.sin_addr.s_addr;
}

std::string journal_datagram(std::span<const std::string> fields) {
    std::string datagram;
    for (const std::string& field : fields) {
        // Only the first '=' separates, so "A=b=c" has the value "b=c". A field without one is all
        // name and is written with an empty value.
        const std::size_t equals = field.find('=');
        const std::string_view name = std::string_view(field).substr(0, equals);
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : std::string_view(field).substr(equals + 1);
        if (value.find('\n') == std::string_view::npos) {
            datagram.append(name).append("=").append(value).append("\n");
            continue;
        }
        datagram.append(name).append("\n");
        std::uint64_t length = value.size();
        // Shifting gives the low byte first on any host: a value of 3 bytes, such as "a", line
        // feed, "b", is preceded by 3 and seven zero bytes.
        for (int i = 0; i < 8; ++i, length >>= 8) datagram.push_back(static_cast<char>(length & 0xff));
        datagram.append(value).append("\n");
    }
    return datagram;
}

std::string journal_socket_name() {
    const char* name = std::getenv("QUORVAN_JOURNAL_SOCKET");
    return std::string(name != nullptr && *name != '\0' ? std::string_view(name) : default_journal_socket);
}

std::error_code send_to_journal(std::span<const std::string> fields) {
    const std::string datagram = journal_datagram(fields);
    sockaddr_un address;
    const socklen_t address_size = unix_address(journal_socket_name(), address);
    if (address_size == 0) return system_error(EAFNOSUPPORT);
    const UniqueDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return last_system_error();
    if (::sendto(socket.get(), datagram.data(), datagram.size(), send_flags,
                 reinterpret_cast<const sockaddr*>(&address), address_size) >= 0)
        return {};
    // Only errors about size take the memfd route; a full queue, for example, is returned as it
    // is. The socket is not connected, so the address is passed along again.
    if (errno == EMSGSIZE || errno == ENOBUFS) return send_journal_memfd(socket.get(), address, address_size, datagram);
    return last_system_error();
}

}  // namespace quorvan::systemd
