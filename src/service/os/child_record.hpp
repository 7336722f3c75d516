#pragma once

// What the service keeps of its child beyond its own process, and how it finds that child again. A stop of the
// service (an upgrade, a restart, a crash) leaves the child running; the next run of the service reads the record
// and ends that child at its first start or stop, as it would have ended its own. Each platform folder implements
// it in process_identity.cpp (finding a process) and child_record_storage.cpp (where the record lives). Nothing here
// fails to its caller: what cannot be found or read is an answer (nullopt, no_handle), and a record that cannot be
// written is simply not kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/supervision.hpp"

namespace quorvan::os {

// One process for the life of the system: a process id is reused once its process has ended, the id together with
// the process's start time is not.
struct ProcessIdentity {
    std::uint64_t process_id = 0;
    // Linux: clock ticks from boot to the process's start (/proc/PID/stat, field 22); Windows: its creation time
    // (GetProcessTimes, a FILETIME).
    std::uint64_t start_time = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a child just launched, read through its handle; nullopt when it cannot be read.
std::optional<ProcessIdentity> identity_of_child(const LaunchedChild& launched);

// Opens the process that `identity` names: the handle is opened first and the start time is compared through it,
// so an id that another program has taken since never yields that program. no_handle when no such process runs, or
// when this service may not end it.
NativeHandle open_same_process(const ProcessIdentity& identity);

// Tells a process that open_same_process opened to end and returns at once, ignoring failures. It is not a child of
// this process (an earlier run of the service launched it), so waits watch its handle, which stays open.
void terminate_adopted(NativeHandle process);
// Whether that process has ended, waiting up to `patience`.
bool wait_for_adopted_end(NativeHandle process, std::chrono::milliseconds patience);
// Both, waiting without end: for the installer, which must not replace the files while the child runs.
void terminate_adopted_and_wait(NativeHandle process);

// The stored record is at most this long; a longer one is not a record.
inline constexpr std::size_t child_record_size_limit = 128;

// The record's text as stored, at most child_record_size_limit + 1 bytes of it (so that a longer one shows as
// such); nullopt when nothing is stored or the service has no place to store it.
std::optional<std::string> read_child_record();
// Replaces the stored record as a whole: a reader finds the old text or the new one, never a mix. Failures are
// ignored: the record is then simply not kept.
void write_child_record(std::string_view text);
void remove_child_record();

}  // namespace quorvan::os
