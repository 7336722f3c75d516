// Launching a pinned executable as a child with the service's surroundings and nothing else of it, how a failed exec
// is reported, ending the child with what it started, and waiting for its end.

#include "os/supervision.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "linux/supervision_fixture.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {
namespace {

using namespace supervision_testing;

std::string read_until_end(NativeHandle reader) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const std::ptrdiff_t got = read_pipe(reader, buffer, sizeof buffer);
        if (got < 0) ADD_FAILURE() << "read_pipe failed: " << errno;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string link_target(const std::string& link) {
    std::error_code error;
    return fs::read_symlink(link, error).string();
}

std::string status_field(const std::string& pid, const std::string& field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

// Waits until the process `pid` blocks in the system call of sleep(1); false if it does not within 10 s.
bool wait_until_asleep(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream syscall_file("/proc/" + pid + "/syscall");
        std::string number;
        syscall_file >> number;
        if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep)) return true;
        std::this_thread::yield();
    }
    return false;
}

// Whether the child behind `pidfd` has been reaped: waiting for it again then finds no such child.
bool reaped(NativeHandle pidfd) {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
}

class LinuxChildLaunch : public SupervisionFixture {};

const fs::path ls_program = "/usr/bin/ls";
const fs::path sleep_program = "/usr/bin/sleep";

TEST_F(LinuxChildLaunch, RunsTheCopyWithThePathAndOneArgument) {
    const fs::path ls = program_copy("ls", ls_program);
    const HashedExecutable hashed = hash_and_pin(ls.string());
    ASSERT_EQ(hashed.error, std::error_code());
    EXPECT_EQ(hashed.digest, sha256_of(contents_of(ls_program)));
    Launch launch{launch_child_process(hashed.pinned, ls.string(), "/no such entry")};
    ASSERT_EQ(launch.launched.error, std::error_code());
    // ls names itself by argv[0] and takes the blanks as part of its one argument.
    EXPECT_EQ(read_until_end(launch.launched.stderr_reader),
              ls.string() + ": cannot access '/no such entry': No such file or directory\n");
}

// The launch needs nothing of the file any more: it neither opens nor judges it again, so a file replaced, removed or
// made unrunnable since cannot change what runs, nor make the launch wait on its filesystem.
TEST_F(LinuxChildLaunch, RunsTheBytesThatWereHashedWhateverTheFileBecomesAfterwards) {
    struct Change {
        const char* name;
        void (*apply)(const fs::path& file);
    };
    const Change changes[] = {
        {"replaced", [](const fs::path& file) { write_file(file, contents_of(sleep_program), 0755); }},
        {"removed", [](const fs::path& file) { fs::remove(file); }},
        {"made unrunnable", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const fs::path program = program_copy("program", ls_program);
        const HashedExecutable hashed = hash_and_pin(program.string());
        ASSERT_EQ(hashed.error, std::error_code());
        ASSERT_EQ(hashed.run_error, std::error_code());
        change.apply(program);
        Launch launch{launch_child_process(hashed.pinned, program.string(), "/missing")};
        ASSERT_EQ(launch.launched.error, std::error_code());
        EXPECT_EQ(read_until_end(launch.launched.stderr_reader),
                  program.string() + ": cannot access '/missing': No such file or directory\n");
        EXPECT_EQ(copy_contents(hashed.pinned.handle()), contents_of(ls_program));
    }
}

TEST_F(LinuxChildLaunch, ReportsTheSystemErrorOfAFailedExecAndLeavesNoChild) {
    struct Case {
        const char* name;
        std::string bytes;
        int error;
    };
    const Case cases[] = {
        {"neither ELF nor script", "just some bytes\n", ENOEXEC},
        // The interpreter could not open a script that lives only in a close-on-exec memfd.
        {"script", "#!/bin/sh\necho run\n", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "candidate";
        write_file(file, c.bytes, 0755);
        const HashedExecutable hashed = hash_and_pin(file.string());
        ASSERT_EQ(hashed.error, std::error_code());
        EXPECT_EQ(hashed.digest, sha256_of(c.bytes));
        Launch launch{launch_child_process(hashed.pinned, file.string(), "arg")};
        EXPECT_EQ(launch.launched.error, system_error(c.error));
        EXPECT_EQ(launch.launched.child.process, no_handle);
        EXPECT_EQ(launch.launched.stderr_reader, no_handle);
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1) << "a child of the failed launch is left";
        EXPECT_EQ(errno, ECHILD);
    }
}

void ignore_signal(int) {}

// Blocks every signal of the calling thread, ignores one signal and catches another for as long as it lives,
// like the service's threads; also makes fd 0 a close-on-exec file and holds an inheritable descriptor.
class ServiceLikeState {
public:
    explicit ServiceLikeState(const fs::path& input) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &usr1_);
        struct sigaction caught {};
        caught.sa_handler = ignore_signal;
        sigaction(SIGUSR2, &caught, &usr2_);
        saved_input_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        const int file = ::open(input.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file != 0) {
            ::dup3(file, 0, O_CLOEXEC);
            ::close(file);
        }
        inheritable_ = ::open("/dev/null", O_RDONLY);
    }
    ~ServiceLikeState() {
        ::close(inheritable_);
        if (saved_input_ >= 0) {
            ::dup2(saved_input_, 0);
            ::close(saved_input_);
        } else {
            ::close(0);
        }
        sigaction(SIGUSR2, &usr2_, nullptr);
        sigaction(SIGUSR1, &usr1_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    int inheritable() const { return inheritable_; }

private:
    sigset_t mask_{};
    struct sigaction usr1_ {};
    struct sigaction usr2_ {};
    int saved_input_ = -1;
    int inheritable_ = -1;
};

TEST_F(LinuxChildLaunch, ChildGetsOnlyTheStandardStreamsDefaultSignalsAndTheServicesSurroundings) {
    ASSERT_NE(::fcntl(1, F_GETFD), -1) << "the test needs a standard output to compare with";
    const fs::path sleep = program_copy("sleep", sleep_program);
    const HashedExecutable hashed = hash_and_pin(sleep.string());
    ASSERT_EQ(hashed.error, std::error_code());
    const ServiceLikeState state(dir_ / "input");
    ASSERT_GE(state.inheritable(), 3);
    Launch launch{launch_child_process(hashed.pinned, sleep.string(), "30")};
    ASSERT_EQ(launch.launched.error, std::error_code());
    const std::string pid = pid_of(launch.launched.child.process);
    ASSERT_FALSE(pid.empty());
    const std::string proc = "/proc/" + pid;
    // The launch returns while the exec is still closing descriptors, and then the dynamic loader opens and
    // closes its own; once sleep sleeps, what it holds is what it inherited.
    ASSERT_TRUE(wait_until_asleep(pid));

    // The copy runs, not the file.
    EXPECT_EQ(link_target(proc + "/exe"), "/memfd:sleep (deleted)");
    EXPECT_EQ(descriptors_of(pid), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(link_target(proc + "/fd/0"), (dir_ / "input").string());
    EXPECT_EQ(link_target(proc + "/fd/1"), link_target("/proc/self/fd/1"));
    struct stat reader {};
    ASSERT_EQ(::fstat(static_cast<int>(launch.launched.stderr_reader), &reader), 0);
    EXPECT_EQ(link_target(proc + "/fd/2"), "pipe:[" + std::to_string(reader.st_ino) + "]");
    EXPECT_EQ(::fcntl(static_cast<int>(launch.launched.stderr_reader), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::fcntl(static_cast<int>(launch.launched.child.process), F_GETFD), FD_CLOEXEC);

    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"})
        EXPECT_EQ(status_field(pid, field), "0000000000000000") << field;

    EXPECT_EQ(contents_of(proc + "/cmdline"), sleep.string() + '\0' + "30" + '\0');
    std::string environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment += std::string(*variable) + '\0';
    EXPECT_EQ(contents_of(proc + "/environ"), environment);
    EXPECT_EQ(link_target(proc + "/cwd"), fs::current_path().string());
}

TEST_F(LinuxChildLaunch, TerminateEndsAndReapsTheChild) {
    Launch launch = launch_copy("sleep", sleep_program, "30");
    ASSERT_EQ(launch.launched.error, std::error_code());
    EXPECT_FALSE(reaped(launch.launched.child.process));
    terminate_and_wait(launch.launched.child);
    EXPECT_TRUE(reaped(launch.launched.child.process));
    // The only writer of the pipe has gone.
    EXPECT_EQ(read_until_end(launch.launched.stderr_reader), "");
    // Ending a child that has ended already is no failure and does not wait.
    terminate_and_wait(launch.launched.child);
}

TEST_F(LinuxChildLaunch, TerminateEndsWhatTheChildStarted) {
    Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, "grandchild:group");
    ASSERT_EQ(launch.launched.error, std::error_code());
    bool ended = false;
    std::string seen;
    while (seen.find("grandchild group 2\n") == std::string::npos && !ended)
        seen += read_until_end_or(launch.launched.stderr_reader, std::chrono::milliseconds(100), ended);
    ASSERT_FALSE(ended) << seen;
    const std::string pid = pid_of(launch.launched.child.process);
    EXPECT_EQ(status_field(pid, "NSpgid"), pid) << "the child leads a process group of its own";
    terminate_and_wait(launch.launched.child);
    // The grandchild, which holds the pipe too, has gone with the child.
    read_until_end_or(launch.launched.stderr_reader, std::chrono::seconds(5), ended);
    EXPECT_TRUE(ended);
}

// How a child ended, whoever ended it, and that waiting for it is bounded and leaves it uncollected until asked.
TEST_F(LinuxChildLaunch, TellsHowAChildEndedAndWaitsNoLongerThanAsked) {
    enum class Ending { on_its_own, terminate_child, sigterm_from_outside };
    struct Case {
        const char* arg;
        Ending ending;
        ChildExit exit;
        bool told_while_running;  // what terminate_child answers
    };
    const Case cases[] = {
        {"exit", Ending::on_its_own, {false, 0}, false},
        {"exit:3", Ending::on_its_own, {false, 3}, false},
        {"waits", Ending::terminate_child, {true, SIGKILL}, true},
        {"waits", Ending::sigterm_from_outside, {true, SIGTERM}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " " + std::to_string(static_cast<int>(c.ending)));
        Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, c.arg);
        ASSERT_EQ(launch.launched.error, std::error_code());
        const ChildProcess& child = launch.launched.child;
        if (c.ending != Ending::on_its_own) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_FALSE(wait_for_child_end(child, std::chrono::milliseconds(100)));
            const auto waited = std::chrono::steady_clock::now() - began;
            EXPECT_GE(waited, std::chrono::milliseconds(100));
            EXPECT_LT(waited, std::chrono::seconds(1));
        }
        if (c.ending == Ending::terminate_child) {
            EXPECT_TRUE(terminate_child(child));
        }
        if (c.ending == Ending::sigterm_from_outside) ::kill(std::stoi(pid_of(child.process)), SIGTERM);
        const std::optional<ChildExit> exit = wait_for_child_end(child, std::chrono::seconds(10));
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->by_signal, c.exit.by_signal);
        EXPECT_EQ(exit->code, c.exit.code);
        EXPECT_FALSE(reaped(child.process)) << "collected before it was asked to be";
        EXPECT_FALSE(terminate_child(child)) << "told after its end";
        collect_child(child);
        EXPECT_TRUE(reaped(child.process));
    }
    EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(signal_name(1000), "");
}

TEST_F(LinuxChildLaunch, NeverLeaksADescriptor) {
    const fs::path ls = program_copy("ls", ls_program);
    write_file(dir_ / "plain", contents_of(ls_program), 0644);
    const std::set<std::string> before = descriptors_of("self");
    for (int round = 0; round < 20; ++round) {
        {
            HashedExecutable hashed = hash_and_pin(ls.string());
            Launch launch{launch_child_process(hashed.pinned, ls.string(), "/missing")};
            ASSERT_EQ(launch.launched.error, std::error_code());
            read_until_end(launch.launched.stderr_reader);
            hashed.pinned = hash_and_pin(ls.string()).pinned;
        }
        const HashedExecutable plain = hash_and_pin((dir_ / "plain").string());
        ASSERT_EQ(plain.run_error, system_error(EACCES));
        for (const std::string& failing : {(dir_ / "missing").string(), dir_.string()})
            ASSERT_NE(hash_executable(failing, Digest{}).error, std::error_code());
    }
    EXPECT_EQ(descriptors_of("self"), before);
}

}  // namespace
}  // namespace quorvan::os
