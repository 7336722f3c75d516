#pragma once

// The service's side of systemd's documented interfaces, spoken directly instead of through libsystemd: that
// library and what it loads with it (compression and crypto libraries) were a fifth of the service's resident
// memory and most of its start-up time, for a few datagrams.
//   - Readiness and status (sd_notify(3)): state lines in one datagram to the socket NOTIFY_SOCKET names.
//   - Socket activation (sd_listen_fds(3)): sockets passed from descriptor 3 on, named by LISTEN_PID and LISTEN_FDS.
//   - The journal's native protocol: one datagram of fields to /run/systemd/journal/socket, or a sealed memfd
//     passed in an empty datagram when the entry is too large for one.
// Every datagram is sent without blocking: a journal or a service manager that does not read its socket must not
// keep the service from serving or from stopping.

#include <netinet/in.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvan::systemd {

// Sends `state` to the service manager, waiting at most `patience` for room in its socket's queue. Returns why it
// was not sent: EDESTADDRREQ when NOTIFY_SOCKET is not set, EAGAIN when the queue stayed full, or the system error;
// empty when sent.
std::error_code notify(std::string_view state, std::chrono::milliseconds patience = std::chrono::milliseconds(0));

inline constexpr int first_passed_socket = 3;
// How many sockets the service manager passed to this process, from first_passed_socket on; 0 when none, or when
// they were meant for another process. They are made close-on-exec, and LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
// leave the environment, so that nothing started later takes them for its own.
int take_passed_sockets();

// Whether `socket` is a listening stream socket bound to exactly `address`.
bool is_listening_on(int socket, const sockaddr_in& address);

// The journal's socket: /run/systemd/journal/socket, unless QUORVAN_JOURNAL_SOCKET names another (a path, or
// "@name" in the abstract namespace), as the tests do to give the service a journal that never reads.
std::string journal_socket_name();

// Writes one journal entry of `fields`, each "NAME=value" (the value may hold any bytes). Returns why the journal
// did not take it (empty when it did); one that cannot be reached, or whose queue is full, loses the entry.
std::error_code send_to_journal(std::span<const std::string> fields);

// The datagram of the native protocol for `fields`: "NAME=value\n" for a value without a line feed, else "NAME\n",
// the value's length as 64-bit little-endian, the value and "\n".
std::string journal_datagram(std::span<const std::string> fields);

}  // namespace quorvan::systemd
