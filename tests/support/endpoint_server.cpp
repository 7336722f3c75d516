/*
 * Starts, watches and ends hub host processes for the tests. start_hub_host() and
 * run_hub_host_to_end() share one fork and exec step with a pipe on the stream they read: the
 * first reads until the host says it listens, the second until the stream ends. A host from
 * start_hub_host() runs on until it ends by itself or stop_process() kills and reaps it. The pid
 * given to use_endpoint_host() is merely remembered for endpoint_host_pid().
 */
#include "support/endpoint_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/http_client.hpp"

namespace quorvan::testing {

bool external_server() { return std::getenv("QUORVAN_TEST_EXTERNAL_SERVER") != nullptr; }

std::uint16_t external_server_port() {
    const char* port = std::getenv("QUORVAN_TEST_PORT");
    return port != nullptr ? static_cast<std::uint16_t>(std::stoul(port)) : 47890;
}

namespace {

pid_t endpoint_host = -1;

// A descriptor of -1 leaves that stream as inherited. The argument pointers refer into `options`,
// and execv() needs the closing null pointer to find the end of the list.
pid_t spawn_hub_host(const std::vector<std::string>& options, int stdout_descriptor, int stderr_descriptor) {
    std::vector<char*> arguments{const_cast<char*>(QUORVAN_HUB_HOST)};
    for (const std::string& option : options) arguments.push_back(const_cast<char*>(option.c_str()));
    arguments.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copy made by dup2() does not have close-on-exec set, so the host keeps the stream
        // while the pipe's own descriptors close at exec.
        if (stdout_descriptor >= 0) ::dup2(stdout_descriptor, STDOUT_FILENO);
        if (stderr_descriptor >= 0) ::dup2(stderr_descriptor, STDERR_FILENO);
        ::execv(QUORVAN_HUB_HOST, arguments.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

pid_t endpoint_host_pid() { return endpoint_host; }
void use_endpoint_host(pid_t pid) { endpoint_host = pid; }

HubHost start_hub_host(const std::vector<std::string>& options) {
    int pipe_descriptors[2];
    if (::pipe2(pipe_descriptors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> all{"--port", "0"};
    all.insert(all.end(), options.begin(), options.end());
    HubHost host;
    // The parent closes its write end straight after this, or the reads below would not see end of
    // file when the host ends.
    host.pid = spawn_hub_host(all, pipe_descriptors[1], -1);
    ::close(pipe_descriptors[1]);
    // The line comes once the host listens; end of file first means it ended without listening.
    std::string said;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd entry{pipe_descriptors[0], POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t received = ::read(pipe_descriptors[0], buffer, sizeof buffer);
        if (received <= 0) break;
        said.append(buffer, static_cast<std::size_t>(received));
    }
    ::close(pipe_descriptors[0]);
    constexpr std::string_view prefix = "listening on 127.0.0.1:";
    if (said.rfind(prefix, 0) == 0) host.port = static_cast<std::uint16_t>(std::stoul(said.substr(prefix.size())));
    return host;
}

void stop_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool wait_until_serving(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
        if (port_accepts()) return true;
        // The check for a positive pid matters because waitpid(-1) would reap whichever child
        // ended. A host found ended here is reaped, so its pid no longer refers to it.
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ProcessResult run_hub_host_to_end(const std::vector<std::string>& options) {
    int pipe_descriptors[2];
    if (::pipe2(pipe_descriptors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_hub_host(options, -1, pipe_descriptors[1]);
    ::close(pipe_descriptors[1]);
    ProcessResult result;
    char buffer[4096];
    ssize_t received;
    // Reading to the end before waiting keeps the host from blocking on a full pipe while the
    // parent waits for its exit.
    while ((received = ::read(pipe_descriptors[0], buffer, sizeof buffer)) > 0)
        result.standard_error.append(buffer, static_cast<std::size_t>(received));
    ::close(pipe_descriptors[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace quorvan::testing
