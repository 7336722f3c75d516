/*
 * Runs the hub host as a child process by fork and exec, then polls its port, kills it, or
 * collects its error output and exit status. The caller keeps the pid between calls.
 */
#include "endpoint_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "http_client.hpp"

namespace quorvan::testing {

bool external_server() { return std::getenv("QUORVAN_TEST_EXTERNAL_SERVER") != nullptr; }

namespace {

pid_t spawn_hub_host(int stderr_descriptor) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copy dup2 makes is not close-on-exec, so it outlives the exec while the O_CLOEXEC
        // pipe ends close.
        if (stderr_descriptor >= 0) ::dup2(stderr_descriptor, STDERR_FILENO);
        ::execl(QUORVAN_HUB_HOST, QUORVAN_HUB_HOST, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

pid_t start_hub_host() { return spawn_hub_host(-1); }

void stop_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool wait_until_serving(pid_t pid) {
    // 500 tries 10 ms apart: about 5 s, plus the connection attempts.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (port_accepts()) return true;
        // Reaps a child that ended; a pid of 0 or less skips the check.
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProcessResult run_hub_host_to_end() {
    int pipe_descriptors[2];
    if (::pipe2(pipe_descriptors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_hub_host(pipe_descriptors[1]);
    ::close(pipe_descriptors[1]);
    ProcessResult result;
    char buffer[4096];
    ssize_t received;
    // Drained before waitpid, since a child blocked on a full pipe would never exit. End of file
    // needs the parent's write end closed first.
    while ((received = ::read(pipe_descriptors[0], buffer, sizeof buffer)) > 0)
        result.standard_error.append(buffer, static_cast<std::size_t>(received));
    ::close(pipe_descriptors[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec shows as 127.
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace quorvan::testing
