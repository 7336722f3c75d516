// GET /status through the endpoint, over HTTP/1.1 and h2c: the document with no child, a running one, one that
// ended (its exit code or its signal), and an earlier run's child after a restart of the host with the same runtime
// directory. Each test has a hub host of its own, so that it begins with no child. Linux only: it reads processes
// and sends signals.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoint_server.hpp"
#include "support/hex_text.hpp"
#include "support/http_client.hpp"
#include "support/start_body.hpp"
#include "support/unique_name.hpp"
#include "trusted_origins.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string json = "application/json";
const std::string version = "1.0.0";

std::string document_with(const std::string& child) {
    return R"({"status_version":1,"service_version":")" + version + R"(","child":)" + child + "}";
}

// The document and its times: each RFC 3339 time in it (UTC, milliseconds) replaced by <time>.
struct Status {
    std::string masked;
    std::vector<std::chrono::system_clock::time_point> times;
};

std::optional<std::chrono::system_clock::time_point> parse_time(const std::string& text) {
    std::tm fields{};
    int milliseconds = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &milliseconds) != 7)
        return std::nullopt;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&fields)) + std::chrono::milliseconds(milliseconds);
}

Status masked(const std::string& body) {
    static const std::regex time_pattern(R"re("([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)")re");
    Status status;
    std::string rest = body;
    std::smatch found;
    while (std::regex_search(rest, found, time_pattern)) {
        status.masked += found.prefix().str() + "\"<time>\"";
        const auto time = parse_time(found[1].str());
        if (time) status.times.push_back(*time);
        rest = found.suffix().str();
    }
    status.masked += rest;
    return status;
}

std::string get_status(const std::string& fields = "") {
    return "GET /status HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + fields + "\r\n";
}

// The document over HTTP/1.1, after checking the answer's head; and the same over h2c.
std::string status_over_http1() {
    const std::string answer = exchange_http1(get_status());
    const std::size_t body_at = answer.find("\r\n\r\n");
    if (body_at == std::string::npos) return "no answer: " + answer;
    const std::string body = answer.substr(body_at + 4);
    EXPECT_EQ(answer, http1_reply("200 OK", json, body));
    return body;
}

std::string status_over_http2() {
    const std::vector<Http2Response> responses = http2_exchange({{"GET", "/status", {}, ""}});
    if (responses.size() != 1 || responses[0].fields.empty()) return "no answer";
    const std::string& body = responses[0].body;
    EXPECT_EQ(with_date_masked(responses[0].fields), (Fields{{":status", "200"},
                                                             {"content-type", json},
                                                             {"content-length", std::to_string(body.size())},
                                                             {"date", "<date>"}}));
    return body;
}

// The document, which both protocols must give alike.
Status status_now() {
    const std::string http1 = status_over_http1();
    const std::string http2 = status_over_http2();
    const Status first = masked(http1);
    const Status second = masked(http2);
    EXPECT_EQ(first.masked, second.masked) << "HTTP/1.1 and h2c answer alike";
    return second;
}

// Asks until the document's child is in `state` (10 s at most).
Status status_once(const std::string& state) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    Status status = masked(status_over_http1());
    while (status.masked.find(R"("state":")" + state + "\"") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        status = masked(status_over_http1());
    }
    return status_now();
}

std::string start(const std::string& arg) {
    const auto responses = http2_exchange({{"POST", "/start", {}, start_body(QUORVAN_TEST_CHILD, arg)}});
    return responses.at(0).body;
}

std::string stop() { return http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body; }

// Starts the test child with `marker` as its argument, and returns once its first lines are in the log: a host that
// ends before then could take the only reader of its standard error with it, and its next write would end it.
std::string start_waiting(const std::string& marker) {
    const std::string answer = start(marker);
    for (int attempt = 0; answer.empty() && attempt < 250; ++attempt) {
        if (http2_exchange({{"GET", "/logs", {}, ""}}).at(0).body.find(hex(marker)) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    return answer;
}

// Empty once the process has ended, also when it ends while it is read (a stream would throw on that read's ESRCH).
std::string command_line_of(pid_t pid) {
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    } catch (const std::exception&) {
        return {};
    }
}

// The pid the document names.
pid_t pid_in(const Status& status) {
    static const std::regex pid_pattern(R"("pid":([0-9]+),)");
    std::smatch found;
    return std::regex_search(status.masked, found, pid_pattern) ? static_cast<pid_t>(std::stol(found[1].str())) : -1;
}

std::string this_runs_child(pid_t pid, const std::string& rest) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"launched_by":"this run","path":")" + QUORVAN_TEST_CHILD +
           R"(","launched_at":"<time>","state":)" + rest + "}";
}

class StatusRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // First: TearDown runs after a skip too, and gives the later tests their port back.
        shared_port_ = endpoint_port();
        if (external_server()) GTEST_SKIP() << "needs a fresh host of its own, with no child yet";
        serve();
    }
    void TearDown() override {
        if (host_.pid > 0) {
            stop();
            stop_process(host_.pid);
        }
        use_endpoint_port(shared_port_);
        if (!runtime_.empty()) fs::remove_all(runtime_);
        ::unsetenv("RUNTIME_DIRECTORY");
    }

    void serve() {
        host_ = start_hub_host();
        ASSERT_NE(host_.port, 0) << "the hub host did not start serving";
        use_endpoint_port(host_.port);
    }
    // The host's process ends at once, as in a crash, and leaves its child running; the next host reads its record.
    void restart() {
        stop_process(host_.pid);
        host_ = {};
        serve();
    }
    // A runtime directory for the hosts started from here on, kept across their runs.
    void keep_runtime_directory() {
        runtime_ = fs::temp_directory_path() / unique("quorvan-status-runtime");
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        ::setenv("RUNTIME_DIRECTORY", runtime_.c_str(), 1);
    }

    HubHost host_;
    std::uint16_t shared_port_ = 0;
    fs::path runtime_;
};

TEST_F(StatusRoute, WithoutAChildTheChildIsNull) {
    EXPECT_EQ(exchange_http1(get_status()), http1_reply("200 OK", json, document_with("null")));
    EXPECT_EQ(status_over_http2(), document_with("null"));
    // A stop with nothing to end changes nothing.
    EXPECT_EQ(stop(), "");
    EXPECT_EQ(status_now().masked, document_with("null"));
}

TEST_F(StatusRoute, ARunningChildHasItsPidPathAndLaunchButNotItsArgument) {
    const std::string marker = unique("status-secret-argument");
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(start(marker), "");
    const auto after = std::chrono::system_clock::now();
    const Status status = status_now();
    const pid_t pid = pid_in(status);
    ASSERT_GT(pid, 0) << status.masked;
    EXPECT_EQ(status.masked, document_with(this_runs_child(pid, R"("running")")));
    EXPECT_NE(command_line_of(pid).find(marker), std::string::npos) << "the pid is the child's";
    EXPECT_EQ(status.masked.find("secret"), std::string::npos) << "the argument is not shown";
    ASSERT_EQ(status.times.size(), 1u);
    EXPECT_GE(status.times[0], std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(status.times[0], after);
}

TEST_F(StatusRoute, AStoppedChildHasExitedByTheServicesSignal) {
    ASSERT_EQ(start(unique("status-stopped")), "");
    const Status running = status_now();
    const pid_t pid = pid_in(running);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(stop(), "");
    // The stop was answered once the child had ended.
    const Status stopped = status_now();
    EXPECT_EQ(stopped.masked, document_with(this_runs_child(pid, R"("exited","signal":9,"ended_at":"<time>")")));
    ASSERT_EQ(stopped.times.size(), 2u);
    EXPECT_EQ(stopped.times[0], running.times[0]) << "the launch time stays";
    EXPECT_GE(stopped.times[1], stopped.times[0]);
}

TEST_F(StatusRoute, AChildThatExitsHasItsExitCode) {
    ASSERT_EQ(start("exit:7:100"), "");
    const Status status = status_once("exited");
    const pid_t pid = pid_in(status);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(status.masked, document_with(this_runs_child(pid, R"("exited","exit_code":7,"ended_at":"<time>")")));
    ASSERT_EQ(status.times.size(), 2u);
    EXPECT_GE(status.times[1], status.times[0] + 90ms) << "it ran for its 100 ms";
}

TEST_F(StatusRoute, AChildEndedByASignalFromElsewhereHasThatSignal) {
    ASSERT_EQ(start(unique("status-signalled")), "");
    const pid_t pid = pid_in(status_now());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Status status = status_once("exited");
    EXPECT_EQ(status.masked, document_with(this_runs_child(pid, R"("exited","signal":15,"ended_at":"<time>")")));
    // The next child takes its place.
    ASSERT_EQ(start(unique("status-next")), "");
    const Status next = status_now();
    EXPECT_NE(pid_in(next), pid);
    EXPECT_EQ(next.masked, document_with(this_runs_child(pid_in(next), R"("running")")));
}

std::string earlier_runs_child(pid_t pid, const std::string& rest) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"launched_by":"earlier run","state":)" + rest + "}";
}

// Whether the process behind `pidfd` ends within `timeout`.
bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

// A child that outlives its host is the next run's, as the record names it: running, then gone, with no path, no
// launch time and no exit status, none of which the record holds or the next run could see; once the next run ends
// it, when it ended is known.
TEST_F(StatusRoute, AnEarlierRunsChildIsReportedAsSuchRunningOrGone) {
    for (const std::string ending : {"the next run's stop", "a signal from elsewhere"}) {
        SCOPED_TRACE(ending);
        if (host_.pid > 0) {
            stop();
            stop_process(host_.pid);
            host_ = {};
        }
        keep_runtime_directory();
        serve();
        ASSERT_EQ(start_waiting(unique("status-outlives")), "");
        const pid_t pid = pid_in(status_now());
        ASSERT_GT(pid, 0);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
        ASSERT_GE(pidfd, 0);
        restart();
        EXPECT_FALSE(ends_within(pidfd, 0ms)) << "the child outlives its host";
        EXPECT_EQ(status_now().masked, document_with(earlier_runs_child(pid, R"("running")")));
        if (ending == "the next run's stop") {
            ASSERT_EQ(stop(), "");
            EXPECT_TRUE(ends_within(pidfd, 2s));
            const Status status = status_now();
            EXPECT_EQ(status.masked, document_with(earlier_runs_child(pid, R"("exited","ended_at":"<time>")")));
        } else {
            ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U), 0);
            ASSERT_TRUE(ends_within(pidfd, 5s));
            const Status gone = status_once("exited");
            EXPECT_EQ(gone.masked, document_with(earlier_runs_child(pid, R"("exited")")));
            // Nor does the next run's stop, which finds it gone, make up when it ended.
            ASSERT_EQ(stop(), "");
            EXPECT_EQ(status_now().masked, gone.masked);
        }
        ::close(pidfd);
        // A child of this run takes its place.
        ASSERT_EQ(start(unique("status-after-restart")), "");
        const Status next = status_now();
        EXPECT_EQ(next.masked, document_with(this_runs_child(pid_in(next), R"("running")")));
        // A host restarted with no record (no runtime directory) knows of no child.
        stop();
        fs::remove_all(runtime_);
        runtime_.clear();
        ::unsetenv("RUNTIME_DIRECTORY");
    }
    restart();
    EXPECT_EQ(status_now().masked, document_with("null"));
}

// --- The web page gate, trusted origins and the methods the route does not take ---

static_assert(TrustedOrigins.size() == 1, "the tests' build trusts exactly one origin");
const std::string trusted_origin(TrustedOrigins[0]);

TEST_F(StatusRoute, IsRefusedToWebPagesAndReadableByTrustedOnes) {
    const std::string forbidden =
        http1_reply("403 Forbidden", "text/plain; charset=utf-8", "Requests from web pages are not accepted");
    EXPECT_EQ(exchange_http1(get_status("Origin: http://evil.example\r\n")), forbidden);
    EXPECT_EQ(exchange_http1(get_status("Sec-Fetch-Site: same-origin\r\n")), forbidden);
    EXPECT_EQ(exchange_http1("GET /status HTTP/1.1\r\nHost: evil.example:47890\r\n\r\n"), forbidden);
    const std::vector<Http2Response> refused =
        http2_exchange({{"GET", "/status", {{"origin", "http://evil.example"}}, ""},
                        {"GET", "/status", {{":authority", "evil.example"}}, ""}});
    for (const Http2Response& response : refused) {
        ASSERT_FALSE(response.fields.empty());
        EXPECT_EQ(response.fields[0].second, "403");
        EXPECT_EQ(response.body, "Requests from web pages are not accepted");
    }

    const std::string from_trusted_page = "Origin: " + trusted_origin + "\r\nSec-Fetch-Site: cross-site\r\n";
    const std::string readable = "access-control-allow-origin: " + trusted_origin + "\r\nvary: Origin\r\n";
    EXPECT_EQ(exchange_http1(get_status(from_trusted_page)),
              http1_reply("200 OK", json, document_with("null"), readable));
    EXPECT_EQ(exchange_http1("OPTIONS /status HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n" + from_trusted_page +
                             "Access-Control-Request-Method: GET\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\ndate: <date>\r\n" + readable +
                  "access-control-allow-methods: GET\r\naccess-control-allow-headers: content-type\r\n"
                  "access-control-max-age: 600\r\n\r\n");
    const std::vector<Http2Response> trusted =
        http2_exchange({{"GET", "/status", {{"origin", trusted_origin}, {"sec-fetch-site", "cross-site"}}, ""}});
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(with_date_masked(trusted[0].fields),
              (Fields{{":status", "200"},
                      {"content-type", json},
                      {"content-length", std::to_string(document_with("null").size())},
                      {"date", "<date>"},
                      {"access-control-allow-origin", trusted_origin},
                      {"vary", "Origin"}}));
    EXPECT_EQ(trusted[0].body, document_with("null"));
}

}  // namespace
}  // namespace quorvan::testing
