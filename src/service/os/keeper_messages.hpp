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

// What every hand-over opens with: `held_bytes` bytes of what the keeper read follow it (after what the platform
// adds to it), at most kept_output_bytes. From then on the keeper does not read the pipe while the connection is open.
struct HandoverHead {
    std::array<char, 8> magic = handover_magic;
    std::uint32_t version = handover_version;
    std::uint32_t reserved = 0;
    std::uint64_t held_bytes = 0;
};

inline constexpr std::array<char, 8> return_magic = {'Q', 'V', 'R', 'E', 'T', 'U', 'R', 'N'};
inline constexpr std::uint32_t return_version = 1;

// What a run that ends while the child runs on sends its keeper before it closes its connection: this header, then
// `returned_bytes` bytes (at most kept_output_bytes) of what it read of the pipe, oldest first. The keeper holds them
// as if it had read them itself, ahead of what it reads of the pipe from then on. A keeper that does not know the
// message (or finds more bytes announced than it holds) takes nothing of it; one whose run left before all of it came
// ends what it took with a line feed, so that the pipe's next line does not join a line cut short.
struct ReturnHeader {
    std::array<char, 8> magic = return_magic;
    std::uint32_t version = return_version;
    std::uint32_t reserved = 0;
    std::uint64_t returned_bytes = 0;
};

// How long a keeper tries to send a hand-over to a run that does not read it.
inline constexpr std::uint32_t handover_send_timeout_ms = 1000;

}  // namespace quorvan::os::keeper_protocol
