#pragma once

// The record of the running child that outlives the service's process. A stop of the service (an upgrade, a
// restart, a crash) leaves the child running by design; with the record, the next run of the service still ends
// that child at its first start or stop, as if it were its own, so there is never a second child beside it. The
// record names the process by its id and its start time, and a process is ended only when both still match.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/child_record.hpp"

namespace quorvan {

// The stored text: "pid=<decimal>\nstart=<decimal>\n".
std::string encode_child_record(const os::ProcessIdentity& identity);
// The identity in a stored text; nullopt for anything that is not exactly such a text, with a process id from 1 to
// 2^32 - 1.
std::optional<os::ProcessIdentity> decode_child_record(std::string_view text);

// This run's use of the stored record: one per run, the Supervisor's, used under its lock (the installer's
// end-child makes one of its own).
class ChildRecordStore {
public:
    // Records the child just launched in the room taken for it before its launch, in place of any record. Returns
    // the system error when the child cannot be named or the record cannot be written: the launch must then fail,
    // since a child that outlived this run unrecorded would run beside the next run's. Without a room nothing is
    // recorded.
    std::error_code remember_child(const os::LaunchedChild& launched, os::ChildRecordRoom& room);
    // The recorded child has been ended: the record goes.
    void forget_child();
    // The child that an earlier run of the service recorded, before this run has dealt with it; nullopt once it
    // has, or when no valid record is stored. Whether that process still runs is not looked at.
    std::optional<os::ProcessIdentity> child_of_earlier_run() const;
    // The child that an earlier run of the service recorded, opened, if that very process still runs: the record
    // stays until the caller has seen it end (forget_child). no_handle otherwise, and the record goes whatever it
    // held. Only the first call of a run looks: from then on the record is this run's own.
    os::NativeHandle find_child_of_earlier_run();
    // Ends that child, if any, waiting for its end however long it takes, and removes the record: for the
    // installer, which replaces the files the child runs from next.
    void end_child_of_earlier_run();

private:
    // Whether the earlier run's record has been dealt with: from then on the stored record is this run's.
    bool earlier_run_settled_ = false;
};

}  // namespace quorvan
