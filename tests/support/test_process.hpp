#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::testing {

// A program the tests start, with its standard error captured; killed on destruction if still running.
class TestProcess {
public:
    // `in_child` runs in the forked child just before the exec (descriptors to close, a namespace to enter); the
    // child ends with status 127 when it returns false.
    TestProcess(const std::string& program, const std::vector<std::string>& environment_additions = {},
                const std::vector<std::string>& environment_removals = {}, const std::function<bool()>& in_child = {});
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int signal_number);
    // The raw wait status once the process ended within the timeout.
    std::optional<int> wait_for_end(std::chrono::milliseconds timeout);
    // Standard error up to the process's end (call after it ended).
    std::string standard_error();

private:
    pid_t pid_ = -1;
    int stderr_descriptor_ = -1;
    std::optional<int> status_;
};

}  // namespace quorvan::testing
