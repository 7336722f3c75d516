#pragma once

#include <sys/types.h>
#include <string>

namespace quorvan::testing {

// The endpoint under test: the hub host this build made, started for the test run, or a server that is
// already running when QUORVAN_TEST_EXTERNAL_SERVER is set (the Windows build under Wine).
bool external_server();
pid_t start_hub_host();
void stop_process(pid_t pid);
// Waits until 127.0.0.1:47890 accepts connections, or the process ended.
bool wait_until_serving(pid_t pid);

struct ProcessResult {
    int exit_status = -1;  // -1 when ended by a signal
    std::string standard_error;
};
// Runs the hub host to its end, with its standard error captured.
ProcessResult run_hub_host_to_end();

}  // namespace quorvan::testing
