#pragma once

// What the service and a child's keeper on Windows (src/keeper/windows_main.cpp, os/output_keeper.hpp) agree on: the
// keeper's command line, the name of its channel, and the hand-over it sends a run of the service that connects to
// it. A keeper may be older or newer than the run that connects (an upgrade restarts the service, not the child),
// hence the version.
//
// The keeper's command line is  "<keeper>" <child pid> <pipe> <child> <run>  with the values of three inherited
// handles in decimal: the reading end of the child's standard error, the child's process (SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION), and the process of the run that launched it (SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION; 0 for none). While that run has not ended, it reads the pipe and the keeper does
// not; it may connect to the channel meanwhile, only to give back what it read as it ends (ReturnHeader).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/service_name.hpp"

namespace quorvan::os::keeper_protocol {

inline constexpr std::wstring_view keeper_executable_name = L"quorvan-output-keeper.exe";

// \\.\pipe\<service>-keeper-<child pid>-<child creation time>: the child's identity as its record keeps it, so that
// the next run finds the channel from the record alone.
inline std::wstring channel_name(std::uint64_t child_pid, std::uint64_t child_creation_time) {
    std::wstring name = L"\\\\.\\pipe\\";
    // The service's name is ASCII (it is registered under it), so widening each byte is its UTF-16.
    for (const char c : ServiceName) name += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return name + L"-keeper-" + std::to_wstring(child_pid) + L"-" + std::to_wstring(child_creation_time);
}

inline constexpr std::array<char, 8> handover_magic = {'Q', 'V', 'K', 'E', 'E', 'P', 'E', 'R'};
inline constexpr std::uint32_t handover_version = 1;

// The first bytes a keeper writes to a run that connects, once it has duplicated the pipe's reading end into that
// run's process (DuplicateHandle, opened by GetNamedPipeClientProcessId): `pipe_handle` is that handle's value in
// the run. `held_bytes` bytes of what the keeper read follow, at most kept_output_bytes. From then on the keeper does
// not read the pipe while the connection is open.
struct HandoverHeader {
    std::array<char, 8> magic = handover_magic;
    std::uint32_t version = handover_version;
    std::uint32_t reserved = 0;
    std::uint64_t held_bytes = 0;
    std::uint64_t pipe_handle = 0;
};

inline constexpr std::array<char, 8> return_magic = {'Q', 'V', 'R', 'E', 'T', 'U', 'R', 'N'};
inline constexpr std::uint32_t return_version = 1;

// What a run that ends while the child runs on writes to the channel before it closes its connection (the one it took
// the pipe over on, or, for the run that launched the keeper, one it makes for this alone): this header, then
// `returned_bytes` bytes (at most kept_output_bytes) of what it read of the pipe, oldest first. The keeper holds them
// as if it had read them itself, ahead of what it reads of the pipe once the connection has closed. A keeper that
// does not know the message takes nothing of it; one whose run left before all of it came ends what it took with a
// line feed.
struct ReturnHeader {
    std::array<char, 8> magic = return_magic;
    std::uint32_t version = return_version;
    std::uint32_t reserved = 0;
    std::uint64_t returned_bytes = 0;
};

// How long a keeper tries to send a hand-over to a run that does not read it.
inline constexpr std::uint32_t handover_send_timeout_ms = 1000;

// An anonymous pipe cannot be waited on: while no run reads, the keeper looks at it (PeekNamedPipe) again at once
// after a look that found bytes, then after the shortest interval, each empty look doubling it up to the longest, so
// that a busy child is drained soon and an idle keeper wakes a few times a second.
inline constexpr std::uint32_t shortest_look_interval_ms = 5;
inline constexpr std::uint32_t longest_look_interval_ms = 200;

// The channel's buffers; a hand-over larger than them waits for the run to read it.
inline constexpr std::uint32_t channel_buffer_bytes = 64 * 1024;

}  // namespace quorvan::os::keeper_protocol
