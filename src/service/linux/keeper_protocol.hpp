#pragma once

// What the service and a child's keeper (src/keeper/, os/output_keeper.hpp) agree on: the descriptors the keeper
// starts with, and the hand-over it sends a run of the service that connects to it. A keeper may be older or newer
// than the run that connects (an upgrade restarts the service, not the child), hence the version.

#include <array>
#include <cstdint>

namespace quorvan::os::keeper_protocol {

// The reading end of the child's standard error.
inline constexpr int pipe_descriptor = 3;
// The connection to the run that launched the keeper: while it is open that run reads the pipe.
inline constexpr int channel_descriptor = 4;
// The socket later runs connect to, bound and not yet listening (the keeper listens itself); not open when the
// service has no runtime directory.
inline constexpr int listener_descriptor = 5;
// Runs that may wait to connect at once: one at a time is the rule, a second one waits its turn.
inline constexpr int channel_backlog = 4;
// A pidfd of the child: the keeper ends when it becomes readable.
inline constexpr int child_descriptor = 6;
// The keeper's own executable, which it was started through; the keeper closes it and anything above it.
inline constexpr int first_other_descriptor = 7;

inline constexpr std::array<char, 8> handover_magic = {'Q', 'V', 'K', 'E', 'E', 'P', 'E', 'R'};
inline constexpr std::uint32_t handover_version = 1;

// The first bytes a keeper sends a run that connects, together with two descriptors (SCM_RIGHTS): the pipe's
// reading end, then a pidfd of the keeper itself. `held_bytes` bytes of what it read follow, at most
// kept_output_bytes. From then on the keeper does not read the pipe while the connection is open.
struct HandoverHeader {
    std::array<char, 8> magic = handover_magic;
    std::uint32_t version = handover_version;
    std::uint32_t reserved = 0;
    std::uint64_t held_bytes = 0;
};

inline constexpr std::array<char, 8> return_magic = {'Q', 'V', 'R', 'E', 'T', 'U', 'R', 'N'};
inline constexpr std::uint32_t return_version = 1;

// What a run that ends while the child runs on sends on its connection before it closes it: this header, then
// `returned_bytes` bytes (at most kept_output_bytes) of what it read of the pipe, oldest first. The keeper holds them
// as if it had read them itself, ahead of what it reads of the pipe from then on. A keeper that does not know the
// message (or finds more bytes announced than it holds) takes nothing of it; one whose run ended before all of it
// came ends what it took with a line feed, so that the pipe's next line does not join a line cut short.
struct ReturnHeader {
    std::array<char, 8> magic = return_magic;
    std::uint32_t version = return_version;
    std::uint32_t reserved = 0;
    std::uint64_t returned_bytes = 0;
};

// How long a keeper tries to send a hand-over to a run that does not read it.
inline constexpr int handover_send_timeout_ms = 1000;

}  // namespace quorvan::os::keeper_protocol
