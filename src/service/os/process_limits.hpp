#pragma once

// The process's own resources that the service sizes its bounds by: its descriptors and its heap. Each platform
// folder (linux/, windows/) implements them in its process_limits.cpp; the build picks one.

#include <cstddef>

namespace quorvan::os {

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

}  // namespace quorvan::os
