// The Linux service host under a stand-in service manager: readiness, the stop control, and start-up failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/digest_text.hpp"
#include "support/endpoint_server.hpp"
#include "support/hex_text.hpp"
#include "support/http_client.hpp"
#include "support/start_body.hpp"
#include "support/test_process.hpp"
#include "trusted_origins.hpp"

namespace quorvan::testing {
namespace {

using namespace std::chrono_literals;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() {
        char folder_template[] = "/tmp/quorvan-notify-XXXXXX";
        folder_ = ::mkdtemp(folder_template);
        path_ = folder_ + "/notify";
        descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        timeval timeout{5, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() {
        ::close(descriptor_);
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    std::string environment() const { return "NOTIFY_SOCKET=" + path_; }
    // The next notification, or an empty text after five seconds.
    std::string receive() { return receive_with(0); }
    // A notification already sent (by a service that has ended, say), or an empty text.
    std::string pending() { return receive_with(MSG_DONTWAIT); }

private:
    std::string receive_with(int flags) {
        char buffer[4096];
        ssize_t size = -1;
        // A receive with a timeout is never restarted: the kernel's notice to a process that made an io_uring (the
        // test probes one) interrupts it.
        do size = ::recv(descriptor_, buffer, sizeof buffer, flags);
        while (size < 0 && errno == EINTR);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

    std::string folder_;
    std::string path_;
    int descriptor_ = -1;
};

// Readiness and where the service listens, in one notification.
const std::string ready_notification = "READY=1\nSTATUS=Listening on 127.0.0.1:47890";

// Holds 127.0.0.1:47890 as another program would.
class PortHolder {
public:
    PortHolder() {
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Earlier tests leave the port's connections in TIME_WAIT; they must not keep this listener out.
        const int enable = 1;
        ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(descriptor_, 1) != 0)
            std::abort();
    }
    ~PortHolder() { ::close(descriptor_); }

private:
    int descriptor_ = -1;
};

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A file's text; "" when it cannot be read, as a /proc file of a process that ends while it is read.
std::string contents_of(const char* path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::exception&) {
        return {};
    }
}

// Waits until no signal is pending for the process: its signal thread has taken every one sent.
bool signals_taken(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool pending = false;
        while (std::getline(status, line))
            if (line.rfind("ShdPnd:", 0) == 0) pending = line.find_first_not_of("0\t ", 7) != std::string::npos;
        if (!pending) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Asks the service to start the test child with `arg`; the body of its answer, empty once the child runs.
std::string start_test_child(const std::string& arg) {
    return http2_exchange({{"POST", "/start", {}, start_body(QUORVAN_TEST_CHILD, arg)}}).at(0).body;
}

class LinuxService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(port_accepts()) << "port 47890 is taken; stop whatever holds it"; }
};

TEST_F(LinuxService, StartedWithoutAServiceManagerWritesOneErrorLineAndFails) {
    TestProcess service(QUORVAN_SERVICE, {}, {"NOTIFY_SOCKET"});
    const auto status = service.wait_for_end(5s);
    EXPECT_TRUE(exited_with(status, 1));
    const std::string error = service.standard_error();
    EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
    EXPECT_NE(error.find("NOTIFY_SOCKET"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << "exactly one line: " << error;
    EXPECT_FALSE(port_accepts());
}

TEST_F(LinuxService, ReportsReadyOnceListeningThenServesAndStopsWithStatusZero) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        NotifySocket notify;
        TestProcess service(QUORVAN_SERVICE, {notify.environment()});
        ASSERT_EQ(notify.receive(), ready_notification);
        EXPECT_TRUE(port_accepts()) << "readiness was reported before the port accepted connections";
        ASSERT_TRUE(wait_until_serving(service.pid()));
        EXPECT_EQ(http2_exchange({{"GET", "/ping", {}, ""}}).at(0).fields.at(0).second, "200");

        service.signal(stop_signal);
        EXPECT_EQ(notify.receive(), "STOPPING=1");
        EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
        EXPECT_EQ(service.standard_error(), "");
        EXPECT_FALSE(port_accepts());
    }
}

TEST_F(LinuxService, OtherSignalsChangeNothing) {
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE, {notify.environment()});
    EXPECT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    for (const int other : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGQUIT, SIGWINCH}) service.signal(other);
    EXPECT_TRUE(signals_taken(service.pid())) << "the service's signal thread never took them";
    EXPECT_TRUE(service.running());
    Connection connection;
    connection.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(connection.read_http1_response().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(LinuxService, StopDropsRequestsInFlight) {
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE, {notify.environment()});
    EXPECT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    Connection in_flight;
    in_flight.send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nonly part of the body");
    service.signal(SIGTERM);
    EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
    EXPECT_TRUE(in_flight.closed_by_server());
    EXPECT_EQ(in_flight.read_until_closed(), "") << "no answer is sent on the way out";
}

TEST_F(LinuxService, TheChildOutlivesTheServiceAndHoldsNoneOfItsChannels) {
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify.environment()});
    EXPECT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    const std::string marker = "outlives-the-service-" + std::to_string(::getpid());
    ASSERT_EQ(start_test_child(marker), "");
    // Its first lines must be out: once the service is gone, a write to its standard error ends it (SIGPIPE).
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body.find("argv[1]=") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }

    service.signal(SIGTERM);
    EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
    EXPECT_FALSE(port_accepts()) << "the child holds no socket of the service";
    // The child is found by its argument and ended here, since the service no longer will.
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string text = contents_of((entry.path() / "cmdline").c_str());
        if (text.find(marker) == std::string::npos) continue;
        found = true;
        // A child that could report to the service manager could claim the service ready or stopping.
        const std::string variables = contents_of((entry.path() / "environ").c_str());
        EXPECT_EQ(variables.find("NOTIFY_SOCKET="), std::string::npos);
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    EXPECT_TRUE(found) << "the child ended with the service";
}

// The runtime directory systemd gives the service (RUNTIME_DIRECTORY), kept across its runs.
class RuntimeDirectory {
public:
    RuntimeDirectory() {
        char folder_template[] = "/tmp/quorvan-runtime-XXXXXX";
        folder_ = ::mkdtemp(folder_template);
    }
    ~RuntimeDirectory() { std::filesystem::remove_all(folder_); }
    std::string environment() const { return "RUNTIME_DIRECTORY=" + folder_.string(); }
    std::filesystem::path record() const { return folder_ / "child"; }

private:
    std::filesystem::path folder_;
};

// Whether `command_line` holds `marker` not followed by a digit: markers end in this process's id, and another run's
// id may begin with it (the tests run beside the same tests on the epoll fallback).
bool carries(const std::string& command_line, const std::string& marker) {
    for (std::size_t at = command_line.find(marker); at != std::string::npos; at = command_line.find(marker, at + 1)) {
        const std::size_t after = at + marker.size();
        if (after == command_line.size() || command_line[after] < '0' || command_line[after] > '9') return true;
    }
    return false;
}

// The running processes whose command line holds `marker`.
std::vector<pid_t> processes_carrying(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fields = contents_of((entry.path() / "stat").c_str());
        const std::size_t name_end = fields.rfind(')');
        if (name_end == std::string::npos || fields.compare(name_end + 2, 1, "Z") == 0) continue;
        if (carries(contents_of((entry.path() / "cmdline").c_str()), marker)) found.push_back(std::stoi(name));
    }
    return found;
}

// The pid of the keeper of the child `child` (os/output_keeper.hpp), found by its command line; 0 for none.
pid_t keeper_pid_of(pid_t child) {
    const std::string command_line = std::string("quorvan-output-keeper") + '\0' + std::to_string(child) + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (contents_of((entry.path() / "cmdline").c_str()) == command_line) return std::stoi(name);
    }
    return 0;
}

// Ends, at the end of a test, whatever child a service left running, and its keeper, which would otherwise hold
// what it took back for a next run that never comes.
struct EndsChildrenCarrying {
    std::string marker;
    ~EndsChildrenCarrying() {
        for (const pid_t pid : processes_carrying(marker)) {
            if (const pid_t keeper = keeper_pid_of(pid)) ::kill(keeper, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
};

// Runs of the service one after another, as its service manager starts them, with the runtime directory they share;
// whatever child carrying `marker` they leave is ended when the test ends.
struct ServiceRuns {
    explicit ServiceRuns(std::string child_marker) : marker(std::move(child_marker)), cleanup{marker} {}

    // Starts the next run and waits until it serves; `in_service` runs in its process before the exec.
    void start(const std::function<bool()>& in_service = {}) {
        current = std::make_unique<TestProcess>(QUORVAN_SERVICE_FOR_TESTS,
                                                std::vector<std::string>{notify.environment(), runtime.environment()},
                                                std::vector<std::string>{}, in_service);
        ASSERT_EQ(notify.receive(), ready_notification);
        ASSERT_TRUE(wait_until_serving(current->pid()));
    }
    // Stops the current run as its service manager does: SIGTERM, then STOPPING=1 and status 0.
    void stop() {
        current->signal(SIGTERM);
        EXPECT_TRUE(exited_with(current->wait_for_end(5s), 0));
        EXPECT_EQ(notify.receive(), "STOPPING=1");
    }
    // Ends the current run as a crash would, with no chance to clean up.
    void kill() {
        current->signal(SIGKILL);
        ASSERT_TRUE(current->wait_for_end(5s));
    }

    const std::string marker;
    const EndsChildrenCarrying cleanup;
    RuntimeDirectory runtime;
    NotifySocket notify;
    std::unique_ptr<TestProcess> current;
};

// Whether the process behind `pidfd` ends within `timeout`.
bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

// Starts the test child with `marker` as its argument and returns a pidfd of it, once its first lines are out:
// after the service is gone, a write to its standard error would end it (SIGPIPE). -1 when it did not start.
int start_waiting_child(const std::string& marker) {
    if (start_test_child(marker) != "") return -1;
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body.find(hex(marker)) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<pid_t> found = processes_carrying(marker);
    return found.size() == 1 ? static_cast<int>(::syscall(SYS_pidfd_open, found[0], 0U)) : -1;
}

std::string link_target(const std::string& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
}

// The child's standard input and output are the service's own, so a service started without them (a manager that
// closed them, a shell's `>&-`) must not have its own descriptors in their place: the first ones it makes (its
// io_uring rings, an eventfd, sockets) would take the lowest free numbers. It opens /dev/null there first.
TEST_F(LinuxService, StandardDescriptorsTheServiceWasStartedWithoutAreDevNullForItAndTheChild) {
    struct Case {
        const char* name;
        std::vector<int> closed;
        const char* io_model;
    };
    const Case cases[] = {
        {"all three closed", {0, 1, 2}, ""},
        {"output and error closed, on epoll", {1, 2}, "epoll"},
        {"input closed", {0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotifySocket notify;
        std::vector<std::string> environment{notify.environment()};
        if (*c.io_model != '\0') environment.push_back(std::string("QUORVAN_IO_MODEL=") + c.io_model);
        TestProcess service(QUORVAN_SERVICE_FOR_TESTS, environment, {}, [&c] {
            for (const int standard : c.closed) ::close(standard);
            return true;
        });
        ASSERT_EQ(notify.receive(), ready_notification);
        ASSERT_TRUE(wait_until_serving(service.pid()));
        for (const int standard : c.closed)
            EXPECT_EQ(link_target("/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(standard)),
                      "/dev/null")
                << "the service's descriptor " << standard;

        ASSERT_EQ(start_test_child("fd-links"), "");
        std::string log;
        for (int attempt = 0; attempt < 250 && log.find("fd=2 ") == std::string::npos; ++attempt) {
            std::this_thread::sleep_for(20ms);
            log = http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body;
        }
        std::map<std::string, std::string> child_descriptors;
        for (std::size_t at = log.find("fd="); at != std::string::npos; at = log.find("fd=", at + 1)) {
            const std::size_t blank = log.find(' ', at);
            child_descriptors[log.substr(at + 3, blank - at - 3)] =
                log.substr(blank + 1, log.find('\n', at) - blank - 1);
        }
        EXPECT_EQ(child_descriptors.size(), 3u) << log;
        // Standard input and output are the service's: /dev/null where it had none, else what it was given.
        for (const int standard : {0, 1}) {
            const bool closed = std::find(c.closed.begin(), c.closed.end(), standard) != c.closed.end();
            EXPECT_EQ(child_descriptors[std::to_string(standard)],
                      closed ? "/dev/null" : link_target("/proc/self/fd/" + std::to_string(standard)))
                << log;
        }
        EXPECT_EQ(child_descriptors["2"].rfind("pipe:", 0), 0u) << log;

        service.signal(SIGTERM);
        EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
    }
}

// The child outlives the service by design (an upgrade, a restart, a crash): the next run of the service, given
// the same runtime directory, ends it at its first stop or start, so there is never a second child beside it.
TEST_F(LinuxService, AChildThatOutlivesAKilledServiceIsEndedByTheNextRunsStopOrStart) {
    for (const std::string action : {"stop", "start"}) {
        SCOPED_TRACE(action);
        ServiceRuns runs("restart-" + action + "-" + std::to_string(::getpid()));
        ASSERT_NO_FATAL_FAILURE(runs.start());
        const int earlier = start_waiting_child(runs.marker + "-earlier");
        ASSERT_GE(earlier, 0);
        ASSERT_NO_FATAL_FAILURE(runs.kill());
        EXPECT_FALSE(ends_within(earlier, 200ms)) << "the child outlives the killed service";
        EXPECT_TRUE(std::filesystem::exists(runs.runtime.record()));

        ASSERT_NO_FATAL_FAILURE(runs.start());
        // The next run reports the child its record names as an earlier run's, knowing neither its path nor its
        // launch (GET /status).
        const std::vector<pid_t> earlier_pid = processes_carrying(runs.marker + "-earlier");
        ASSERT_EQ(earlier_pid.size(), 1u);
        EXPECT_EQ(http2_exchange({{"GET", "/status", {}, ""}}).at(0).body,
                  R"({"status_version":1,"service_version":"1.0.0","child":{"pid":)" + std::to_string(earlier_pid[0]) +
                      R"(,"launched_by":"earlier run","state":"running"}})");
        if (action == "stop") {
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
            EXPECT_TRUE(ends_within(earlier, 0ms)) << "the stop answered before the earlier child had ended";
            EXPECT_FALSE(std::filesystem::exists(runs.runtime.record()));
        } else {
            const int later = start_waiting_child(runs.marker + "-later");
            EXPECT_TRUE(ends_within(earlier, 0ms)) << "the earlier child still runs beside the new one";
            ASSERT_GE(later, 0);
            EXPECT_FALSE(ends_within(later, 0ms));
            EXPECT_EQ(processes_carrying(runs.marker).size(), 1u);
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
            EXPECT_TRUE(ends_within(later, 0ms));
            ::close(later);
        }
        ::close(earlier);
        runs.stop();
    }
}

// What the earlier run's child started in its process group goes with it at the next run's stop: the group is
// signalled while the recorded child, checked by its start time, still leads it.
TEST_F(LinuxService, AnEarlierRunsChildIsEndedWithWhatItStartedInItsGroup) {
    ServiceRuns runs("group-" + std::to_string(::getpid()));
    ASSERT_NO_FATAL_FAILURE(runs.start());
    // The test child forks a grandchild that stays in its group and writes nothing, so that no closed pipe can end
    // it; both carry the marker.
    ASSERT_EQ(start_test_child("silent-grandchild:" + runs.marker), "");
    for (int attempt = 0; attempt < 250 && processes_carrying(runs.marker).size() < 2; ++attempt)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(processes_carrying(runs.marker).size(), 2u) << "the child and its grandchild";
    ASSERT_NO_FATAL_FAILURE(runs.kill());

    ASSERT_NO_FATAL_FAILURE(runs.start());
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    for (int attempt = 0; attempt < 100 && !processes_carrying(runs.marker).empty(); ++attempt)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processes_carrying(runs.marker).empty()) << "the earlier child's grandchild still runs";
    runs.stop();
}

// A child is never left running unrecorded, since after a restart of the service it would run beside the next one:
// where the runtime directory takes no record, the start fails with the system's error, logged like any failed
// launch, and no child runs. The filesystems are mounted in the service's own mount namespace (root only).
TEST_F(LinuxService, AStartWhoseRecordCannotBeWrittenFailsAndLeavesNoChild) {
    const bool can_mount = ::geteuid() == 0;
    struct Case {
        const char* name;
        const char* error;
        bool mounts;
        std::function<void(const std::filesystem::path&)> prepare;  // in the test, before the service starts
        std::function<bool(const std::string&)> in_service;         // in the service's process, before its exec
    };
    const auto mount_tmpfs = [](const std::string& folder, unsigned long flags, const char* options) {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
    };
    const Case cases[] = {
        {"the runtime directory is read-only",
         "Read-only file system (os error 30)",
         true,
         {},
         [&](const std::string& folder) { return mount_tmpfs(folder, MS_RDONLY, "mode=0700"); }},
        {"the runtime directory is full",
         "No space left on device (os error 28)",
         true,
         {},
         [&](const std::string& folder) {
             if (!mount_tmpfs(folder, 0, "size=4k,mode=0700")) return false;
             const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             const char block[512] = {};
             while (::write(filler, block, sizeof block) > 0) {
             }
             return errno == ENOSPC && ::close(filler) == 0;
         }},
        {"the record's name is a folder",
         "Is a directory (os error 21)",
         false,
         [](const std::filesystem::path& record) { std::filesystem::create_directory(record); },
         {}},
        {"the runtime directory does not exist",
         "No such file or directory (os error 2)",
         false,
         [](const std::filesystem::path& record) { std::filesystem::remove(record.parent_path()); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mounts && !can_mount) {
            std::printf("skipped \"%s\": mounting needs root\n", c.name);
            continue;
        }
        ServiceRuns runs("unrecorded-" + std::to_string(::getpid()));
        const std::filesystem::path record = runs.runtime.record();
        const std::string folder = record.parent_path().string();
        if (c.prepare) c.prepare(record);
        ASSERT_NO_FATAL_FAILURE(runs.start([&c, &folder] { return !c.in_service || c.in_service(folder); }));

        EXPECT_EQ(start_test_child(runs.marker), c.error);
        EXPECT_TRUE(http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body.ends_with(std::string(c.error) + "\n"))
            << "logged as a failed launch";
        EXPECT_TRUE(processes_carrying(runs.marker).empty()) << "a child runs unrecorded";
        EXPECT_FALSE(std::filesystem::exists(record.parent_path() / "child.new")) << "its room is left";
        EXPECT_EQ(http2_exchange({{"GET", "/ping", {}, ""}}).at(0).fields.at(0).second, "200");
        runs.stop();
    }
}

// A record whose process id now names another program (the recorded child ended, the id was given again), or
// that is no record at all, ends nothing; the service removes it and goes on.
TEST_F(LinuxService, ARecordThatNamesAnotherProcessOrNoneEndsNothing) {
    const pid_t unrelated = ::fork();
    if (unrelated == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(unrelated, 0);
    const int unrelated_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, unrelated, 0U));
    const std::string pid = std::to_string(unrelated);
    struct Case {
        const char* name;
        std::string record;
        const char* request;
    };
    const Case cases[] = {
        {"its pid with another start time, then a stop", "pid=" + pid + "\nstart=1\n", "/stop"},
        {"its pid with another start time, then a start", "pid=" + pid + "\nstart=1\n", "/start"},
        {"its pid and no start time", "pid=" + pid + "\n", "/stop"},
        {"its pid and a start time that is not a number", "pid=" + pid + "\nstart=soon\n", "/stop"},
        {"no record at all", std::string(4096, 'x'), "/stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRuns runs("not-a-restart-" + std::to_string(::getpid()));
        const std::filesystem::path record = runs.runtime.record();
        std::ofstream(record) << c.record;
        ASSERT_NO_FATAL_FAILURE(runs.start());
        if (std::string(c.request) == "/stop") {
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
            EXPECT_FALSE(std::filesystem::exists(record)) << "the record that named nothing stays";
        } else {
            EXPECT_GE(start_waiting_child(runs.marker), 0);
            EXPECT_NE(contents_of(record.c_str()), c.record) << "the new child's record replaces it";
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
        }
        EXPECT_FALSE(ends_within(unrelated_pidfd, 0ms)) << "the other program was ended";
        runs.stop();
    }
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
    ::close(unrelated_pidfd);
}

// A start that cannot serve ends with status 1 and one line, before any readiness: a service manager never
// sees a service ready that does not listen, nor one that listens unannounced.
TEST_F(LinuxService, AFailedStartEndsWithStatusOneAndNoReadiness) {
    struct Case {
        const char* name;
        bool port_taken;
        bool manager_reachable;
        std::string error;
    };
    const Case cases[] = {
        {"the port is taken", true, true,
         "Error: binding to 127.0.0.1:47890 failed: Address already in use (os error 98)\n"},
        {"readiness cannot be reported", false, false,
         "Error: reporting readiness to the service manager failed: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PortHolder> holder;
        if (c.port_taken) holder.emplace();
        NotifySocket notify;
        TestProcess service(QUORVAN_SERVICE,
                            {c.manager_reachable ? notify.environment() : "NOTIFY_SOCKET=/nonexistent/quorvan-notify"});
        EXPECT_TRUE(exited_with(service.wait_for_end(5s), 1));
        EXPECT_EQ(service.standard_error(), c.error);
        EXPECT_EQ(notify.pending(), "");
        holder.reset();
        EXPECT_FALSE(port_accepts()) << "the endpoint closed with the service";
    }
}

// Whether the kernel lets this process make an io_uring (not disabled by /proc/sys/kernel/io_uring_disabled, nor
// filtered).
bool kernel_offers_io_uring() {
    io_uring_params params{};
    const long ring = ::syscall(SYS_io_uring_setup, 1, &params);
    if (ring < 0) return false;
    ::close(static_cast<int>(ring));
    return true;
}

// The io_uring instances the process holds: one per worker on the completion loop, none on epoll.
int io_uring_descriptors(pid_t pid) {
    int count = 0;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[io_uring]") ++count;
    }
    return count;
}

std::string refused_model(const std::string& quoted) {
    return "Error: setting up the service failed: the I/O model asked for (QUORVAN_IO_MODEL): " + quoted +
           " is not one of auto, epoll, io_uring\n";
}

TEST_F(LinuxService, ConnectionsRunOnTheIoModelChosenAtStart) {
    const bool offered = kernel_offers_io_uring();
    struct Case {
        const char* model;
        bool serves;
        bool on_io_uring;
        std::string error;
    };
    const Case cases[] = {
        {"", true, offered, ""},
        {"auto", true, offered, ""},
        {"epoll", true, false, ""},
        {"io_uring", offered, true,
         offered ? "" : "Error: setting up the service failed: the I/O model asked for (QUORVAN_IO_MODEL): "},
        // Any other value names itself and the values that would do, on one line.
        {"kqueue", false, false, refused_model("\"kqueue\"")},
        {"bogus", false, false, refused_model("\"bogus\"")},
        {"EPOLL", false, false, refused_model("\"EPOLL\"")},
        {"epoll ", false, false, refused_model("\"epoll \"")},
        {"io_uring\nepoll", false, false, refused_model("\"io_uring\\x0aepoll\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        NotifySocket notify;
        std::vector<std::string> environment{notify.environment()};
        if (*c.model != '\0') environment.push_back(std::string("QUORVAN_IO_MODEL=") + c.model);
        TestProcess service(QUORVAN_SERVICE, environment, {"QUORVAN_IO_MODEL"});
        if (!c.serves) {
            EXPECT_TRUE(exited_with(service.wait_for_end(5s), 1));
            const std::string error = service.standard_error();
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // A whole line expected is the one line written.
            if (c.error.ends_with('\n')) {
                EXPECT_EQ(error, c.error);
            }
            EXPECT_EQ(notify.pending(), "");
            continue;
        }
        ASSERT_EQ(notify.receive(), ready_notification);
        ASSERT_TRUE(wait_until_serving(service.pid()));
        EXPECT_EQ(io_uring_descriptors(service.pid()) > 0, c.on_io_uring);
        // Both protocols, and pipelined requests whose answers go out in several writes.
        EXPECT_EQ(http2_exchange({{"GET", "/ping", {}, ""}}).at(0).fields.at(0).second, "200");
        Connection connection;
        std::string pipelined;
        for (int i = 0; i < 200; ++i) pipelined += "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        connection.send(pipelined);
        int answered = 0;
        while (answered < 200 && connection.read_http1_response().rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
        EXPECT_EQ(answered, 200);
        service.signal(SIGTERM);
        EXPECT_EQ(notify.receive(), "STOPPING=1");
        EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
        EXPECT_EQ(service.standard_error(), "");
    }
}

// The product build allows the companion built beside it, unless the build was given another digest.
TEST_F(LinuxService, TheProductRunsTheCompanionBuiltBesideIt) {
    const std::string configured = QUORVAN_CONFIGURED_DIGEST;
    const std::string companion_digest = sha256_text(contents_of(QUORVAN_COMPANION));
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE, {notify.environment()});
    ASSERT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    EXPECT_EQ(http2_exchange({{"GET", "/ping", {}, ""}}).at(0).body,
              configured.empty() ? companion_digest : configured);
    if (!configured.empty()) GTEST_SKIP() << "built to allow another program";

    const std::string marker = "round-trip-" + std::to_string(::getpid());
    const auto started = http2_exchange(
        {{"POST", "/start", {}, std::string("{\"path\":\"") + QUORVAN_COMPANION + "\",\"arg\":\"" + marker + "\"}"}});
    ASSERT_EQ(started.at(0).body, "");
    bool greeted = false;
    for (int attempt = 0; attempt < 250 && !greeted; ++attempt) {
        greeted = http2_exchange({{"GET", "/logs", {}, ""}})
                      .at(0)
                      .body.find("quorvan-companion started with argument: " + marker + "\n") != std::string::npos;
        if (!greeted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(greeted);
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    service.signal(SIGTERM);
    EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
}

// The tests' builds trust a page origin; the product as configured by default trusts none, so that page is refused
// like any other, and so is its preflight.
TEST_F(LinuxService, TheDefaultProductRefusesEveryPage) {
    if (!std::string(QUORVAN_CONFIGURED_TRUSTED_ORIGINS).empty()) GTEST_SKIP() << "built to trust page origins";
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE, {notify.environment()});
    ASSERT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    const std::string origin(TrustedOrigins.at(0));
    const auto answers =
        http2_exchange({{"GET", "/ping", {{"origin", origin}}, ""},
                        {"OPTIONS", "/start", {{"origin", origin}, {"access-control-request-method", "POST"}}, ""}});
    for (const Http2Response& answer : answers) {
        EXPECT_EQ(answer.fields.at(0).second, "403");
        EXPECT_EQ(answer.body, "Requests from web pages are not accepted");
    }
    service.signal(SIGTERM);
    EXPECT_TRUE(exited_with(service.wait_for_end(5s), 0));
}

// The keeper of a child's standard error (os/output_keeper.hpp): a pidfd of the keeper of the child `child`, or -1.
int keeper_of(pid_t child) {
    const pid_t keeper = keeper_pid_of(child);
    return keeper != 0 ? static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0U)) : -1;
}

// The pid behind a pidfd, as its fdinfo shows it.
pid_t pid_of(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("Pid:", 0) == 0) return std::stoi(line.substr(4));
    return -1;
}

// A child's pidfd and its keeper's, closed when it goes.
struct KeptChild {
    int child = -1;
    int keeper = -1;
    ~KeptChild() {
        if (child >= 0) ::close(child);
        if (keeper >= 0) ::close(keeper);
    }
};

// Starts a waiting child with `marker` (start_waiting_child) into `kept`, and finds its keeper.
void start_kept_child(const std::string& marker, KeptChild& kept) {
    kept.child = start_waiting_child(marker);
    ASSERT_GE(kept.child, 0);
    kept.keeper = keeper_of(pid_of(kept.child));
    ASSERT_GE(kept.keeper, 0);
}

std::string current_log() { return http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body; }

// The numbers of the "tick <n>" lines in `log`, in order.
std::vector<int> ticks_in(const std::string& log) {
    std::vector<int> ticks;
    for (std::size_t at = log.find("tick "); at != std::string::npos; at = log.find("tick ", at + 5))
        if (at == 0 || log[at - 1] == '\n') ticks.push_back(std::stoi(log.substr(at + 5)));
    return ticks;
}

// Polls the log until `done` holds for it, for up to 5 s; the last log read.
template <class Done>
std::string log_once(Done done) {
    std::string log;
    for (int attempt = 0; attempt < 250; ++attempt) {
        log = current_log();
        if (done(log)) break;
        std::this_thread::sleep_for(20ms);
    }
    return log;
}

bool holds_nothing_but_its_record(const RuntimeDirectory& runtime) {
    for (const auto& entry : std::filesystem::directory_iterator(runtime.record().parent_path()))
        if (entry.path() != runtime.record()) return false;
    return true;
}

// A child that writes a line every 100 ms lives through the service's end, however it ends, and the next run's log
// holds what it wrote meanwhile. A stop loses no line at all: the next run's log goes on from the ending run's. A run
// killed takes with it only what it had read, no line after the last one it had logged.
TEST_F(LinuxService, TheChildLivesThroughTheServicesEndAndTheNextRunLogsWhatItWroteMeanwhile) {
    struct Case {
        const char* name;
        std::vector<int> stops;  // each ends one run, and the next run starts
    };
    const Case cases[] = {
        {"a stop (SIGTERM)", {SIGTERM}},
        {"kill -9", {SIGKILL}},
        {"kill -9, then a restart of the next run", {SIGKILL, SIGTERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRuns runs("kept-" + std::to_string(::getpid()));
        ASSERT_NO_FATAL_FAILURE(runs.start());
        ASSERT_EQ(start_test_child("every:100:" + runs.marker), "");
        ASSERT_FALSE(ticks_in(log_once([](const std::string& log) { return ticks_in(log).size() >= 2; })).empty());
        const std::vector<pid_t> children = processes_carrying(runs.marker);
        ASSERT_EQ(children.size(), 1u);
        const int child = static_cast<int>(::syscall(SYS_pidfd_open, children[0], 0U));
        const int keeper = keeper_of(children[0]);
        ASSERT_GE(keeper, 0) << "no keeper runs beside the child";

        for (const int stop : c.stops) {
            const std::string log_before = current_log();
            const std::vector<int> ticks_before = ticks_in(log_before);
            const int last_logged = ticks_before.back();
            const auto stopping = std::chrono::steady_clock::now();
            runs.current->signal(stop);
            ASSERT_TRUE(runs.current->wait_for_end(5s));
            // Lines a killed run read before it was gone went with it: as many as the child wrote meanwhile.
            const auto ending_lines = static_cast<int>((std::chrono::steady_clock::now() - stopping) / 100ms) + 2;
            if (stop == SIGTERM) {
                EXPECT_EQ(runs.notify.receive(), "STOPPING=1");
            }
            // Ten lines or so, each of which would have ended the child with SIGPIPE had its pipe no reader.
            EXPECT_FALSE(ends_within(child, 1000ms)) << "the child ended with the service";
            EXPECT_FALSE(ends_within(keeper, 0ms));
            ASSERT_NO_FATAL_FAILURE(runs.start());
            const std::string log = log_once([last_logged](const std::string& body) {
                const std::vector<int> found = ticks_in(body);
                return !found.empty() && found.back() >= last_logged + 12;
            });
            const std::vector<int> ticks = ticks_in(log);
            ASSERT_FALSE(ticks.empty()) << "nothing of the child reached the next run's log";
            if (stop == SIGTERM) {
                // Well within the log's 100 lines: every one the ending run had logged, then the rest.
                EXPECT_EQ(log.rfind(log_before, 0), 0u) << "the next run's log does not go on from the ending run's";
                EXPECT_EQ(ticks.front(), ticks_before.front());
            } else {
                EXPECT_LE(ticks.front(), last_logged + ending_lines);
            }
            EXPECT_GE(ticks.back(), last_logged + 12) << "the next run does not capture the child";
            for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], ticks[i - 1] + 1) << "a line was lost";
        }
        EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
        EXPECT_TRUE(ends_within(child, 0ms)) << "the stop left the child running";
        EXPECT_TRUE(ends_within(keeper, 0ms)) << "the stop left the keeper running";
        EXPECT_TRUE(std::filesystem::is_empty(runs.runtime.record().parent_path())) << "its record or channel stays";
        ::close(child);
        ::close(keeper);
        runs.stop();
    }
}

// A line the child had begun when the service stopped reaches the next run whole: the ending run gives the keeper
// back the part it had read, and the keeper reads on what the child wrote meanwhile.
TEST_F(LinuxService, ALineBegunAsTheServiceStopsReachesTheNextRunWhole) {
    const std::string begun = "begun by " + std::to_string(::getpid()) + " and ";
    // The rest of the line, "still alive", follows 200 ms later.
    const std::string arg = "write-live:" + hex(begun);
    ServiceRuns runs(arg);
    ASSERT_NO_FATAL_FAILURE(runs.start());
    const int child = start_waiting_child(arg);
    ASSERT_GE(child, 0);
    runs.stop();
    ASSERT_NO_FATAL_FAILURE(runs.start());
    const std::string log =
        log_once([](const std::string& body) { return body.find("still alive") != std::string::npos; });
    EXPECT_NE(log.find("\n" + begun + "still alive\n"), std::string::npos) << log;
    EXPECT_NE(log.find("argv[1]=" + hex(arg) + "\n"), std::string::npos) << "the ending run's lines are lost: " << log;
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    EXPECT_TRUE(ends_within(child, 0ms));
    ::close(child);
    runs.stop();
}

// A child that writes and ends while no run of the service reads it: its keeper keeps what it held for the next run,
// whose log then shows the child's last lines, and that run's first stop ends the keeper.
TEST_F(LinuxService, AChildThatEndsWhileNoServiceRunsLeavesItsLastLinesToTheNextRun) {
    const std::string first_words = "first words of " + std::to_string(::getpid());
    const std::string arg = "write-live:" + hex(first_words + "\n");
    ServiceRuns runs(arg);
    ASSERT_NO_FATAL_FAILURE(runs.start());
    KeptChild kept;
    ASSERT_NO_FATAL_FAILURE(start_kept_child(arg, kept));
    runs.stop();
    // "still alive" comes 200 ms after the first words, into the keeper; then the child ends.
    std::this_thread::sleep_for(500ms);
    ::syscall(SYS_pidfd_send_signal, kept.child, SIGKILL, nullptr, 0U);
    EXPECT_TRUE(ends_within(kept.child, 1000ms));
    EXPECT_FALSE(ends_within(kept.keeper, 500ms)) << "the keeper ended with its child and took its last lines with it";

    ASSERT_NO_FATAL_FAILURE(runs.start());
    const std::string log = current_log();
    EXPECT_NE(log.find("\n" + first_words + "\n\nstill alive\n"), std::string::npos) << log;
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    EXPECT_TRUE(ends_within(kept.keeper, 1000ms)) << "the stop left the keeper running";
    EXPECT_TRUE(std::filesystem::is_empty(runs.runtime.record().parent_path())) << "its record or channel stays";
    runs.stop();
}

// A keeper lives only as long as its child, whether a run of the service holds its channel or none does, unless it
// holds lines for the next run (above).
TEST_F(LinuxService, AKeeperEndsWithItsChild) {
    for (const bool service_runs : {true, false}) {
        SCOPED_TRACE(service_runs ? "while the service runs" : "once the service has ended");
        ServiceRuns runs("kept-to-the-end-" + std::to_string(::getpid()));
        ASSERT_NO_FATAL_FAILURE(runs.start());
        const int child = start_waiting_child(runs.marker);
        ASSERT_GE(child, 0);
        int keeper = -1;
        for (int attempt = 0; attempt < 100 && keeper < 0; ++attempt) {
            keeper = keeper_of(pid_of(child));
            if (keeper < 0) std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(keeper, 0);
        if (!service_runs) {
            ASSERT_NO_FATAL_FAILURE(runs.kill());
        }
        EXPECT_FALSE(ends_within(keeper, 100ms));
        ::syscall(SYS_pidfd_send_signal, child, SIGKILL, nullptr, 0U);
        EXPECT_TRUE(ends_within(keeper, 1000ms)) << "the keeper outlives its child";
        ::close(child);
        ::close(keeper);
    }
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// While no run reads, the keeper holds the newest lines within kept_output_bytes (1 MiB) and drops the older ones.
TEST_F(LinuxService, AKeeperHoldsAtMostItsBound) {
    ServiceRuns runs("kept-within-bounds-" + std::to_string(::getpid()));
    ASSERT_NO_FATAL_FAILURE(runs.start());
    // 300 lines of 20,000 bytes, 6 MB, written once the run has ended.
    KeptChild kept;
    ASSERT_NO_FATAL_FAILURE(start_kept_child("burst:1000:300:20000:" + runs.marker, kept));
    const long resident_before = resident_kib(pid_of(kept.keeper));
    ASSERT_NO_FATAL_FAILURE(runs.kill());
    std::this_thread::sleep_for(2000ms);
    EXPECT_GT(resident_before, 0);
    // What it holds, and a read's buffer; ThreadSanitizer's shadow of that memory is four times as large.
#ifdef __SANITIZE_THREAD__
    constexpr long shadow = 5;
#else
    constexpr long shadow = 1;
#endif
    EXPECT_LT(resident_kib(pid_of(kept.keeper)) - resident_before, shadow * (1024 + 512))
        << "the keeper holds more than its bound";

    ASSERT_NO_FATAL_FAILURE(runs.start());
    const std::string log =
        log_once([](const std::string& body) { return body.find("burst 300 ") != std::string::npos; });
    std::vector<int> numbers;
    for (std::size_t at = log.find("burst "); at != std::string::npos; at = log.find("burst ", at + 6)) {
        numbers.push_back(std::stoi(log.substr(at + 6)));
        EXPECT_EQ(log.find('\n', at) - at, 19999u) << "a line was cut";
    }
    // 52 lines of 20,000 bytes fit in 1 MiB, and they are the newest.
    ASSERT_EQ(numbers.size(), 52u);
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 249 + static_cast<int>(i));
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    EXPECT_TRUE(ends_within(kept.keeper, 0ms));
    runs.stop();
}

// The keeper holds the pipe, its channel and two pidfds, and nothing else of the service's (not its listening socket,
// its rings, its journal); a stop, or the next start, ends it with its child, and its channel goes.
TEST_F(LinuxService, AKeeperHoldsNothingOfTheServicesAndAStopOrTheNextStartEndsIt) {
    for (const std::string action : {"stop", "start"}) {
        SCOPED_TRACE(action);
        ServiceRuns runs("kept-and-ended-" + action + "-" + std::to_string(::getpid()));
        ASSERT_NO_FATAL_FAILURE(runs.start());
        KeptChild kept;
        ASSERT_NO_FATAL_FAILURE(start_kept_child(runs.marker + "-first", kept));
        std::vector<std::string> held;
        const std::filesystem::path descriptors = "/proc/" + std::to_string(pid_of(kept.keeper)) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
            const std::string target = std::filesystem::read_symlink(entry.path()).string();
            held.push_back(entry.path().filename().string() + " " + target.substr(0, target.find(':')));
        }
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null", "3 pipe", "4 socket",
                                                  "5 socket", "6 anon_inode", "7 anon_inode"}));
        bool channel_private = false;
        for (const auto& entry : std::filesystem::directory_iterator(runs.runtime.record().parent_path()))
            if (entry.path().filename().string().rfind("keeper-", 0) == 0)
                channel_private = (entry.status().permissions() & std::filesystem::perms::all) ==
                                  (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_TRUE(channel_private) << "no channel only the service's account may open";

        if (action == "stop") {
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
            EXPECT_TRUE(holds_nothing_but_its_record(runs.runtime)) << "the channel stays";
        } else {
            const int later = start_waiting_child(runs.marker + "-later");
            ASSERT_GE(later, 0);
            ::close(later);
        }
        EXPECT_TRUE(ends_within(kept.child, 0ms));
        EXPECT_TRUE(ends_within(kept.keeper, 0ms)) << "the keeper outlives the " << action;
        runs.stop();
    }
}

}  // namespace
}  // namespace quorvan::testing
