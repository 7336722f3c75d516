#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvan::testing {

// The endpoint under test: the hub host this build made, started for the test run on a port the system picks, or
// a server that is already running when QUORVAN_TEST_EXTERNAL_SERVER is set (the Windows build under Wine), on
// QUORVAN_TEST_PORT or else 47890.
bool external_server();
std::uint16_t external_server_port();

// The hub host that serves this run's tests on endpoint_port(), once the run has started one; -1 for an external
// server.
pid_t endpoint_host_pid();
void use_endpoint_host(pid_t pid);

struct HubHost {
    pid_t pid = -1;
    std::uint16_t port = 0;  // 0: it ended before it listened
};
// Starts the hub host on an ephemeral port with `options` (see tests/hub_host_main.cpp) and waits until it
// says it listens.
HubHost start_hub_host(const std::vector<std::string>& options = {});
void stop_process(pid_t pid);
// Waits until the server's port accepts connections, or the process ended.
bool wait_until_serving(pid_t pid);

struct ProcessResult {
    int exit_status = -1;  // -1 when ended by a signal
    std::string standard_error;
};
// Runs the hub host with `options` to its end, with its standard error captured.
ProcessResult run_hub_host_to_end(const std::vector<std::string>& options);

}  // namespace quorvan::testing
