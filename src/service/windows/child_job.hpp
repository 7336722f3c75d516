#pragma once

// The Job that holds a child and everything it starts, named after the child's identity so that a later run of the
// service can open it and end the whole tree: the Job outlives the service that made it for as long as a process of
// the tree runs. Only the system and the service's account may open it.

#include <windows.h>

#include <cstdint>

#include "os/system_error.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

// The Job for the process `process` (created suspended, not yet in it). ERROR_ALREADY_EXISTS when a Job of that
// name exists already: someone made it first, and the launch must not use it.
Result<OwnedHandle> create_child_job(HANDLE process);

// Ends the Job of an earlier run's child, if it still exists and holds that very process; the process itself is not
// ended here.
void terminate_job_of(HANDLE process);

}  // namespace quorvan::os
