#pragma once

// The platform's rules for the control endpoint's sockets. Each platform folder (linux/, windows/) implements
// them in its network.cpp; the build picks one.

#include <cstddef>
#include <cstdint>

namespace quorvan::os {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// Platform rules for the listening socket before it is bound: a stale connection of an earlier run must not
// block the port, and no other process may bind it alongside. Also makes it non-inheritable.
// Returns 0 or the system error code.
int prepare_listening_socket(NativeSocket socket);

// Raises the process's descriptor limit as far as the platform allows (the soft limit to the hard one) and
// returns it; 0 where the platform sets no such limit.
std::size_t raise_descriptor_limit();

// Children launched by the service must not hold the service's sockets.
// Returns 0 or the system error code.
int make_non_inheritable(NativeSocket socket);

}  // namespace quorvan::os
