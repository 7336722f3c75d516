#pragma once

// A child's keeper: a small process the service starts beside each child it launches, holding a copy of the
// reading end of the child's standard error for as long as the child runs, so that the child's writes always have a
// reader, also once the service has ended (a stop, a crash, an upgrade). While a run of the service holds the
// keeper's channel, that run reads the pipe and the keeper only waits; once the channel drops, the keeper reads the
// pipe itself and holds the newest of it (kept_output_lines, kept_output_bytes in hub/supervision/output_capture.hpp).
// The next run finds it through the child's record, connects over a channel that only the service's account can
// open, and receives the pipe and what the keeper held. The keeper ends when its child ends, and with it: ending a
// child ends its keeper too; only a child that ends while no run reads leaves its keeper holding what it read for the
// next run, at most kept_after_child_end. It takes no part in verifying or launching the child.
//
// Linux: a separate executable, quorvan-output-keeper, beside the service or in ../libexec/quorvan; its channel a Unix
// socket in the runtime directory, named after the child's identity, mode 0600, the peer's account checked on both
// sides (SO_PEERCRED), the pipe passed with SCM_RIGHTS. Windows: quorvan-output-keeper.exe beside the service, in the
// child's Job; its channel a named pipe named after the child's identity, made by the keeper as its first instance,
// whose DACL admits only the system and the service's account; the next run checks the server's account, image and
// Job, and the keeper duplicates the pipe into that run (DuplicateHandle).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "os/child_record.hpp"
#include "os/supervision.hpp"

namespace quorvan::os {

// What a run holds of a keeper. Plain handles: end_output_keeper releases them.
struct OutputKeeper {
    NativeHandle process = no_handle;  // Linux: a pidfd of the keeper; Windows: its process handle
    // The connection the keeper waits on while this run reads the pipe (Windows: none for the run that launched it,
    // whose process the keeper waits on instead).
    NativeHandle channel = no_handle;
    bool launched_here = false;  // this run's own child process, which it reaps; else a process it only watches
    ProcessIdentity child;       // the child it keeps, which names its channel
};

// Finds the keeper's executable, once, as the service starts: later its own executable's path may no longer name
// its folder (an upgrade replaces both while the service runs). Without it no keeper is launched.
void prepare_output_keepers();

struct KeeperLaunch {
    std::error_code error;  // why no keeper runs; the child then goes on without one
    OutputKeeper keeper;
};

// Starts the keeper of a child just launched, with a copy of `launched.stderr_reader`; the caller keeps its own
// pipe and reads it as before. The keeper holds nothing else of the service's. Fails when the child has already
// ended (its identity cannot be read) or the keeper cannot be started.
KeeperLaunch launch_output_keeper(const LaunchedChild& launched);

// What a keeper hands a run that connects to it.
struct KeeperHandover {
    std::error_code error;  // why nothing was handed over: no keeper listens, or it is not the service's own
    OutputKeeper keeper;
    NativeHandle stderr_reader = no_handle;  // the child's pipe, to be read from here on
    std::string held_output;                 // what the keeper read while no run did, oldest first
};

// Connects to the keeper of the child that `child` names and takes the pipe and what it holds (refused beyond
// `max_held_bytes`), within `patience`.
KeeperHandover take_over_from_keeper(const ProcessIdentity& child, std::size_t max_held_bytes,
                                     std::chrono::milliseconds patience);

// Gives the keeper back what this run read of the pipe, `read_output` (the stream's bytes, oldest first, at most
// kept_output_bytes), and lets go of its channel: the keeper holds those bytes as if it had read them itself and reads
// the pipe on from where this run stopped (the caller no longer reads it), for the next run. Gives up at `deadline`.
// Returns why the keeper did not take it all. The keeper's handles stay this run's.
std::error_code hand_back_to_keeper(OutputKeeper& keeper, std::string_view read_output,
                                    std::chrono::steady_clock::time_point deadline);

// Ends the keeper, waits at most `patience` for its end, releases the handles and removes its channel. Nothing
// happens for a keeper that holds no process.
void end_output_keeper(OutputKeeper& keeper, std::chrono::milliseconds patience);

}  // namespace quorvan::os
