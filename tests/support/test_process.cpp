#include "support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quorvan::testing {

TestProcess::TestProcess(const std::string& program, const std::vector<std::string>& environment_additions,
                         const std::vector<std::string>& environment_removals, const std::function<bool()>& in_child) {
    int pipe_descriptors[2];
    if (::pipe2(pipe_descriptors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(pipe_descriptors[1], STDERR_FILENO);
        for (const std::string& name : environment_removals) ::unsetenv(name.c_str());
        for (const std::string& assignment : environment_additions) {
            const std::size_t equals = assignment.find('=');
            ::setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
        }
        if (in_child && !in_child()) ::_exit(127);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_descriptors[1]);
    stderr_descriptor_ = pipe_descriptors[0];
}

TestProcess::~TestProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind.
        wait_for_end(std::chrono::seconds(5));
    }
    ::close(stderr_descriptor_);
}

bool TestProcess::running() {
    // A reaped pid must not be waited for again, so the stored status answers from then on.
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
}

void TestProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

std::optional<int> TestProcess::wait_for_end(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the clock, so even a zero timeout polls once.
    while (running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_;
}

// Blocks until no process holds the pipe's write end, and drains it, so a second call returns an
// empty text.
std::string TestProcess::standard_error() {
    std::string text;
    char buffer[4096];
    ssize_t received;
    while ((received = ::read(stderr_descriptor_, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(received));
    return text;
}

}  // namespace quorvan::testing
