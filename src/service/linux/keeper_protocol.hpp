#pragma once

// What the service and a child's keeper on Linux (src/keeper/main.cpp, os/output_keeper.hpp) agree on besides the
// messages they exchange (os/keeper_messages.hpp): the descriptors the keeper starts with, and what comes with a
// hand-over.

#include "os/keeper_messages.hpp"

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

// The hand-over comes with two descriptors (SCM_RIGHTS): the pipe's reading end, then a pidfd of the keeper itself.
using HandoverHeader = HandoverHead;

}  // namespace quorvan::os::keeper_protocol
