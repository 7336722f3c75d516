#pragma once

// The platform's rules for the control endpoint's sockets. Each platform folder (linux/, windows/) implements
// them in its network.cpp; the build picks one. Failures are reported as os/system_error.hpp says.

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace quorvan::os {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// Platform rules for the listening socket before it is bound: a stale connection of an earlier run must not
// block the port, and no other process may bind it alongside. Also makes it non-inheritable.
std::error_code prepare_listening_socket(NativeSocket socket);

// Children launched by the service must not hold the service's sockets.
std::error_code make_non_inheritable(NativeSocket socket);

// Closes the listening socket from any thread while another may still wait on it, so that the port is free at once
// for the next instance: a process whose thread the kernel keeps in a call (a filesystem that never answers) cannot
// finish exiting, and until then every descriptor it holds stays open. On Linux the descriptor's number stays taken
// (by /dev/null) so that the waiting thread never meets another socket under it.
void release_listening_socket(NativeSocket socket);

}  // namespace quorvan::os
