#pragma once

// The messages a child's keeper and a run of the service exchange on the keeper's channel, the same on every
// platform; each platform's keeper_protocol.hpp adds how the channel is reached and what comes with them. A keeper
// may be older or newer than the run that connects (an upgrade restarts the service, not the child), hence the
// versions.

#include <array>
#include <cstdint>

namespace quorvan::os::keeper_protocol {

inline constexpr std::array<char, 8> handover_magic = {'Q', 'V', 'K', 'E', 'E', 'P', 'E', 'R'};
inline constexpr std::uint32_t handover_version = 1;
inline constexpr std::array<char, 8> return_magic = {'Q', 'V', 'R', 'E', 'T', 'U', 'R', 'N'};
inline constexpr std::uint32_t return_version = 1;

// What every message opens with: which message it is, its version, and how many bytes of the child's output
// (`output_bytes`, at most kept_output_bytes, oldest first) follow it, after what the platform adds to it.
template <const std::array<char, 8>& Magic, std::uint32_t Version>
struct MessageHead {
    std::array<char, 8> magic = Magic;
    std::uint32_t version = Version;
    std::uint32_t reserved = 0;
    std::uint64_t output_bytes = 0;
};

// A keeper's hand-over to a run that connects: the output is what the keeper read and held. From then on the keeper
// does not read the pipe while the connection is open.
using HandoverHead = MessageHead<handover_magic, handover_version>;

// What a run that ends while the child runs on sends its keeper before it closes its connection: the output is what
// it read of the pipe. The keeper holds it as if it had read it itself, ahead of what it reads of the pipe from then
// on. A keeper that does not know the message (or finds more bytes announced than it holds) takes nothing of it; one
// whose run left before all of it came ends what it took with a line feed, so that the pipe's next line does not join
// a line cut short.
using ReturnHeader = MessageHead<return_magic, return_version>;

// How long a keeper tries to send a hand-over to a run that does not read it.
inline constexpr std::uint32_t handover_send_timeout_ms = 1000;

}  // namespace quorvan::os::keeper_protocol
