#pragma once

// The Job that holds a child and everything it starts, named after the child's identity so that a later run of the
// service can open it and end the whole tree: the Job outlives the service that made it for as long as a process of
// the tree runs. Only the system and the service's account may open it.

#include <windows.h>

#include <cstdint>

#include "os/child_record.hpp"
#include "os/system_error.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

// The Job for the process `process` (created suspended, not yet in it). ERROR_ALREADY_EXISTS when a Job of that
// name exists already: someone made it first, and the launch must not use it.
Result<OwnedHandle> create_child_job(HANDLE process);

// Ends the Job of an earlier run's child, if it still exists and holds that very process; the process itself is not
// ended here.
void terminate_job_of(HANDLE process);

// Whether `other` (opened with PROCESS_QUERY_INFORMATION, which Wine asks for) is in the Job of the child that
// `child` names: put there by the service (its keeper) or started by the child. A Job of that name is the child's
// own for as long as `other` is in it: the service never launches into a Job that existed before. False when that Job
// no longer exists or cannot be opened.
bool process_in_job_of_child(const ProcessIdentity& child, HANDLE other);

}  // namespace quorvan::os
