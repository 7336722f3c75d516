// The Linux service host under a stand-in service manager: readiness, the stop control, and start-up failures.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/digest_text.hpp"
#include "support/endpoint_server.hpp"
#include "support/http_client.hpp"
#include "support/test_process.hpp"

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
        const ssize_t size = ::recv(descriptor_, buffer, sizeof buffer, flags);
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

std::string contents_of(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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
    connection.send("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(connection.read_http1_response().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(LinuxService, StopDropsRequestsInFlight) {
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE, {notify.environment()});
    EXPECT_EQ(notify.receive(), ready_notification);
    ASSERT_TRUE(wait_until_serving(service.pid()));
    Connection in_flight;
    in_flight.send("POST /stop HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part of the body");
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
    const auto started = http2_exchange(
        {{"POST", "/start", {}, std::string("{\"path\":\"") + QUORVAN_TEST_CHILD + "\",\"arg\":\"" + marker + "\"}"}});
    ASSERT_EQ(started.at(0).body, "");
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
        std::ifstream command_line(entry.path() / "cmdline");
        const std::string text((std::istreambuf_iterator<char>(command_line)), {});
        if (text.find(marker) == std::string::npos) continue;
        found = true;
        // A child that could report to the service manager could claim the service ready or stopping.
        std::ifstream environment(entry.path() / "environ");
        const std::string variables((std::istreambuf_iterator<char>(environment)), {});
        EXPECT_EQ(variables.find("NOTIFY_SOCKET="), std::string::npos);
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    EXPECT_TRUE(found) << "the child ended with the service";
}

// A start that cannot serve ends with status 1 and one line, before any readiness: a service manager never
// sees a service ready that does not listen, nor one that listens unannounced.
TEST_F(LinuxService, AFailedStartEndsWithStatusOneAndNoReadiness) {
    struct Case {
        const char* name;
        bool port_taken;
        bool manager_reachable;
        const char* error;
    };
    const Case cases[] = {
        {"the port is taken", true, true,
         "error binding to 127.0.0.1:47890: error creating server listener: Address already in use (os error 98)\n"},
        {"readiness cannot be reported", false, false,
         "error reporting readiness to the service manager: No such file or directory (os error 2)\n"},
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

}  // namespace
}  // namespace quorvan::testing
