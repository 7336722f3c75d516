// Finding a process again by its id and start time: only the very process recorded is opened, and ending one
// that is not the caller's child waits for its end.

#include "os/child_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>

namespace quorvan::os {
namespace {

// A process that waits until it is killed, named with the blanks and parentheses /proc/PID/stat must cope with.
pid_t waiting_process() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
        for (;;) ::pause();
    }
    return pid;
}

double uptime_seconds() {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return seconds;
}

TEST(ProcessIdentity, OnlyTheRecordedProcessIsOpenedAndEndingItWaitsForItsEnd) {
    const pid_t pid = waiting_process();
    ASSERT_GT(pid, 0);
    // Its name is set after the fork; reading it before would still work, but the case is the odd name.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "a) b (c") break;
        ::usleep(5000);
    }
    LaunchedChild launched;
    launched.child.process = static_cast<NativeHandle>(::syscall(SYS_pidfd_open, pid, 0U));
    launched.process_id = static_cast<std::uint64_t>(pid);
    const Result<ProcessIdentity> named = identity_of_child(launched);
    close_handle(launched.child.process);
    ASSERT_FALSE(named.error) << named.error.message();
    const std::optional<ProcessIdentity> identity = named.value;
    EXPECT_EQ(identity->process_id, static_cast<std::uint64_t>(pid));
    const double started = static_cast<double>(identity->start_time) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_NEAR(started, uptime_seconds(), 2.0) << "the start time is the one of a process started just now";

    struct Case {
        const char* name;
        ProcessIdentity identity;
    };
    const Case others[] = {
        {"another start time", {identity->process_id, identity->start_time + 1}},
        {"no process id", {0, identity->start_time}},
        {"beyond any Linux process id", {static_cast<std::uint64_t>(INT_MAX) + 1, identity->start_time}},
        {"this process", {static_cast<std::uint64_t>(::getpid()), identity->start_time}},
    };
    for (const Case& c : others) EXPECT_EQ(open_same_process(c.identity), no_handle) << c.name;
    EXPECT_EQ(::kill(pid, 0), 0) << "still running";

    const NativeHandle process = open_same_process(*identity);
    ASSERT_NE(process, no_handle);
    terminate_adopted_and_wait(process);
    close_handle(process);
    siginfo_t ended{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG), 0);
    EXPECT_EQ(ended.si_pid, pid) << "it had ended when the wait returned";
    EXPECT_EQ(ended.si_status, SIGKILL);
    EXPECT_EQ(open_same_process(*identity), no_handle) << "an ended, collected process";
}

}  // namespace
}  // namespace quorvan::os
