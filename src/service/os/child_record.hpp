#pragma once

// What the service keeps of its child beyond its own process, and how it finds that child again. A stop of the
// service (an upgrade, a restart, a crash) leaves the child running; the next run of the service reads the record
// and ends that child at its first start or stop, as it would have ended its own. Each platform folder implements
// it in process_identity.cpp (finding a process) and child_record_storage.cpp (where the record lives). What cannot be
// found or read is an answer (nullopt, no_handle); a record that cannot be written is an error, which fails the
// launch it was for: an unrecorded child would run on beside the next run's child.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "os/supervision.hpp"
#include "os/system_error.hpp"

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

// The identity of a child just launched, read through its handle; the system error when it cannot be read.
Result<ProcessIdentity> identity_of_child(const LaunchedChild& launched);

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

// Why the service has no place to store the record (Linux: no runtime directory is named), or an empty text when it
// has one. Without a place nothing is recorded.
std::string child_record_unavailable();

// The record's text as stored, at most child_record_size_limit + 1 bytes of it (so that a longer one shows as
// such); nullopt when nothing is stored or the service has no place to store it.
std::optional<std::string> read_child_record();
void remove_child_record();

// Room for the record of a child about to be launched, taken before the launch, so that a record that cannot be
// written fails the launch before the child runs a line of its own. Linux: "child.new" in the runtime directory,
// already holding more bytes than any record; Windows: the record's value, holding an empty text (which names no
// child) until the record replaces it. Given back when destroyed unwritten.
class ChildRecordRoom {
public:
    // No room: the service has no place for the record, and nothing is recorded.
    ChildRecordRoom() = default;
    // `place` is the runtime directory (Linux) or the record's key (Windows); `file` is child.new (Linux only).
    ChildRecordRoom(NativeHandle place, NativeHandle file) : place_(place), file_(file) {}
    ChildRecordRoom(ChildRecordRoom&& other) noexcept
        : place_(std::exchange(other.place_, no_handle)), file_(std::exchange(other.file_, no_handle)) {}
    ChildRecordRoom& operator=(ChildRecordRoom&&) = delete;
    ~ChildRecordRoom();

    // Whether a record is kept: the room was taken in the service's place for it.
    bool kept() const { return place_ != no_handle; }
    // Replaces the stored record with `text` as a whole, so that a reader finds the old text or the new one, never a
    // mix; the room is used up. The system error when it could not be written; nothing to do without a room.
    std::error_code write(std::string_view text);

private:
    NativeHandle place_ = no_handle;
    NativeHandle file_ = no_handle;
};

// Takes the room for the next record: the system error when the service has a place for it and cannot write there
// (a read-only or full filesystem, a runtime directory that does not exist, a folder where the record goes, a key
// the service may not write); without a place, no room and no error.
Result<ChildRecordRoom> take_child_record_room();

}  // namespace quorvan::os
