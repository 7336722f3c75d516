#pragma once

// Ending the process. Besides a stop, only two things may end it: the host, when the service cannot start (it cannot
// bind, report readiness or reach its service manager), and a broken invariant (a state the code cannot be in, a
// system library failing where it cannot). Both go through fatal_error, the one function that writes the report and
// ends the process; only a service started outside any service manager, with no log to report to, writes the same
// line itself and ends with status 1. Running out of a resource is not a broken invariant: it is bounded, or answered.
// os/ never ends the process: it returns the error, and the hub or the host decides (os/system_error.hpp).

#include <string>
#include <string_view>

namespace quorvan {

// Ends the process at once after writing `report` as one line to standard error and as a fatal_error event, then
// running the host's last step (set_before_exit). Nothing is unwound, so no lock is ever found half-updated.
// The exit status is 1.
[[noreturn]] void fatal_error(std::string_view report);

// The one form of the line of a start that cannot go on, for fatal_error: "Error: ", what failed, " failed: " and
// why, e.g. "Error: binding to 127.0.0.1:47890 failed: Address already in use (os error 98)". "Error: " first on
// both platforms (the Windows console's line too), so that scripts and service managers' logs find it. A broken
// invariant's report starts "fatal error: " instead.
std::string start_failure_report(std::string_view step, std::string_view reason);

// What the host must do after the report and before the process ends (Windows: tell the control manager that a
// start failed, and why). Set by the host; it must not end the process itself, nor wait.
void set_before_exit(void (*last_step)());

// Makes an escaped exception (exhausted memory, a thread that cannot be created), and a fault that the platform
// layer meets while closing, a reported fatal error.
void report_internal_faults();

}  // namespace quorvan
