#pragma once

// What the service and a child's keeper on Windows (src/keeper/windows_main.cpp, os/output_keeper.hpp) agree on besides
// the messages they exchange (os/keeper_messages.hpp): the keeper's command line, the name of its channel, and what a
// hand-over carries.
//
// The keeper's command line is  "<keeper>" <child pid> <pipe> <child> <run>  with the values of three inherited
// handles in decimal: the reading end of the child's standard error, the child's process (SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION), and the process of the run that launched it (SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION; 0 for none). While that run has not ended, it reads the pipe and the keeper does
// not; it may connect to the channel meanwhile, only to give back what it read as it ends (ReturnHeader).

#include <cstdint>
#include <string>
#include <string_view>

#include "os/keeper_messages.hpp"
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

// A hand-over is written once the keeper has duplicated the pipe's reading end into the connecting run's process
// (DuplicateHandle, opened by GetNamedPipeClientProcessId): `pipe_handle` is that handle's value in the run. A run that
// gives back what it read writes to the channel on the connection it took the pipe over on, or, for the run that
// launched the keeper, on one it makes for this alone.
struct HandoverHeader : HandoverHead {
    std::uint64_t pipe_handle = 0;
};

// An anonymous pipe cannot be waited on: while no run reads, the keeper looks at it (PeekNamedPipe) again at once
// after a look that found bytes, then after the shortest interval, each empty look doubling it up to the longest, so
// that a busy child is drained soon and an idle keeper wakes a few times a second.
inline constexpr std::uint32_t shortest_look_interval_ms = 5;
inline constexpr std::uint32_t longest_look_interval_ms = 200;

// The channel's buffers; a hand-over larger than them waits for the run to read it.
inline constexpr std::uint32_t channel_buffer_bytes = 64 * 1024;

}  // namespace quorvan::os::keeper_protocol
