#pragma once

// The narrow layer between the portable hub and the operating system. Each platform folder
// (linux/, windows/) implements it; the build picks one.

#include <cstdint>
#include <string>

namespace quorvan::os {

// A socket as the system knows it: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::uintptr_t;

// The system's message for an error code, trailing white space removed.
std::string error_description(int code);

// Platform rules for the listening socket before it is bound: a stale connection of an earlier run must not
// block the port, and no other process may bind it alongside. Also makes it non-inheritable.
// Returns 0 or the system error code.
int prepare_listening_socket(NativeSocket socket);

// Children launched by the service must not hold the service's sockets.
// Returns 0 or the system error code.
int make_non_inheritable(NativeSocket socket);

}  // namespace quorvan::os
