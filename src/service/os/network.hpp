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

// Raises the process's descriptor limit as far as the platform allows (the soft limit to the hard one) and
// returns it; 0 where the platform sets no such limit.
std::size_t raise_descriptor_limit();
// How many descriptors the process holds now; 0 where the platform sets no limit on them.
std::size_t open_descriptor_count();

// Keeps the heap's address space close to what it holds, before any thread allocates: one heap for all threads
// (glibc would reserve 64 MiB of address space for each thread that allocates, so a service given a bounded
// address space would run out of it long before it runs out of memory), and blocks from 128 KiB up (request
// bodies, rendered logs) mapped on their own and returned when freed. Nothing to do on Windows.
void bound_heap_address_space();

// Children launched by the service must not hold the service's sockets.
std::error_code make_non_inheritable(NativeSocket socket);

// Closes the listening socket from any thread while another may still wait on it, so that the port is free at once
// for the next instance: a process whose thread the kernel keeps in a call (a filesystem that never answers) cannot
// finish exiting, and until then every descriptor it holds stays open. On Linux the descriptor's number stays taken
// (by /dev/null) so that the waiting thread never meets another socket under it.
void release_listening_socket(NativeSocket socket);

}  // namespace quorvan::os
