// Process supervision through the endpoint: verification, child control and output capture, with the test
// child that the test build of the service allows. Runs against the Linux hub host and, under Wine, against
// the Windows service (QUORVAN_TEST_WINDOWS_PATHS: paths sent to the service are Wine's Z: paths).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allowed_digest.hpp"
#include "support/digest_text.hpp"
#include "support/endpoint_server.hpp"
#include "support/http_client.hpp"
#include "support/unique_name.hpp"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool windows_paths() { return std::getenv("QUORVAN_TEST_WINDOWS_PATHS") != nullptr; }

fs::path test_child() {
    const char* from_environment = std::getenv("QUORVAN_TEST_CHILD");
    return from_environment != nullptr ? fs::path(from_environment) : fs::path(QUORVAN_TEST_CHILD);
}

std::string allowed_digest() { return expected_allowed_digest(); }

// The path as the service must be given it.
std::string service_path(const fs::path& path) {
    if (!windows_paths()) return path.string();
    std::string windows = "Z:" + path.string();
    for (char& c : windows)
        if (c == '/') c = '\\';
    return windows;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Answer {
    std::string status;
    std::string body;
};

Answer request(const std::string& method, const std::string& path, const std::string& body = "") {
    const auto responses = http2_exchange({{method, path, {}, body}});
    if (responses.at(0).fields.empty()) return {"reset", ""};
    return {responses[0].fields[0].second, responses[0].body};
}

Answer start(const std::string& path, const std::string& arg) {
    return request("POST", "/start", "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}");
}

std::string logs() { return request("GET", "/logs").body; }

std::size_t log_entries(const std::string& body) {
    if (body.empty()) return 0;
    std::size_t entries = 1;
    for (std::size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", at + 2)) ++entries;
    return entries;
}

// The log as it reads once `entry` is appended to `before`: the oldest entry drops out when 100 are held.
std::string with_entry_appended(std::string before, const std::string& entry) {
    if (log_entries(before) == 100) before.erase(0, before.find("\n\n") + 2);
    return before + (before.empty() ? "" : "\n") + entry + "\n";
}

// Waits until the log holds `text`.
bool log_shows(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < give_up) {
        if (logs().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A process's command line, NULs as spaces; empty once it has ended. Read with plain system calls: a process that ends
// between the open and the read fails the read (ESRCH), which a stream would throw.
std::string command_line_of(const char* process_id) {
    const std::string path = std::string("/proc/") + process_id + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string command_line;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) command_line.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    for (char& c : command_line)
        if (c == '\0') c = ' ';
    return command_line;
}

// How many processes carry `marker` on their command line (Wine's processes show the Windows command line).
int processes_with(const std::string& marker) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string command_line = command_line_of(entry->d_name);
        if (command_line.find(marker) != std::string::npos && command_line.find("endpoint_tests") == std::string::npos)
            ++count;
    }
    ::closedir(proc);
    return count;
}

bool processes_become(const std::string& marker, int expected, std::chrono::milliseconds timeout = 5s) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (processes_with(marker) != expected) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether the process carrying `marker` has ended. On Linux the service has reaped it, so it is gone at once.
// Wine's server marks a terminated process as ended (its handle signalled) when it sends the kill, and the Linux
// process behind it goes a few milliseconds later; that lag is Wine's, so it gets a short grace.
bool ended_by_now(const std::string& marker) {
    return windows_paths() ? processes_become(marker, 0, 2s) : processes_with(marker) == 0;
}

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / unique("quorvan-supervision");
        fs::create_directories(folder_);
        child_bytes_ = read_file(test_child());
        ASSERT_FALSE(child_bytes_.empty()) << test_child();
        ASSERT_EQ(sha256_text(child_bytes_), allowed_digest()) << "the service must be the test build";
    }
    // Whether every child started from this test's folder has ended (its output is then all in the pipe).
    bool children_ended() { return processes_become(folder_.filename().string(), 0); }

    void TearDown() override {
        request("POST", "/stop");
        fs::remove_all(folder_);
    }

    // The allowed child under another name, in a folder of its own.
    fs::path allowed_copy(const std::string& name = "renamed child.exe") {
        const fs::path copy = folder_ / name;
        write_file(copy, child_bytes_);
        return copy;
    }

    fs::path folder_;
    std::string child_bytes_;
};

TEST_F(Supervision, StartsTheAllowedFileUnderAnyNameAndStopsIt) {
    const std::string marker = unique("sleeper");
    EXPECT_EQ(start(service_path(allowed_copy()), marker).body, "");
    EXPECT_TRUE(log_shows("argv[1]=" + hex(marker) + "\n"));
    EXPECT_TRUE(processes_become(marker, 1));
    const Answer stopped = request("POST", "/stop");
    EXPECT_EQ(stopped.status, "200");
    EXPECT_EQ(stopped.body, "");
    EXPECT_TRUE(processes_become(marker, 0));
    EXPECT_EQ(request("POST", "/stop").body, "") << "a stop without a child";
}

TEST_F(Supervision, RefusesOtherFilesWithBothDigests) {
    // Its digest is shown only because every local user may read it; the owner's and group's alone is not.
    const fs::path longer = folder_ / "longer.exe";
    write_file(longer, child_bytes_ + "x");
    fs::permissions(longer, fs::perms::others_read, fs::perm_options::add);
    const fs::path group_only = folder_ / "group only.exe";
    write_file(group_only, child_bytes_ + "y");
    const std::string expected_tail =
        ". The helper program only allows execution of applications with the SHA256 hash: " + allowed_digest() + ".";
    struct Case {
        std::string path;
        std::string digest;
    };
    const Case cases[] = {
        {service_path(longer), sha256_text(child_bytes_ + "x")},
        {service_path(group_only), ""},
        {service_path(folder_ / "missing.exe"), ""},
        {service_path(folder_), ""},
        {std::string("with\0nul", 8), ""},
    };
    const std::string log_before = logs();
    for (const Case& c : cases) {
        const Answer answer = start(c.path, "refused");
        EXPECT_EQ(answer.status, "200");
        EXPECT_EQ(answer.body, "The SHA256 hash of the program requesting execution is: " + c.digest + expected_tail);
    }
    EXPECT_EQ(logs(), log_before) << "a refusal logs nothing";
}

TEST_F(Supervision, ARefusedStartLeavesTheChildAndAnAllowedOneReplacesIt) {
    const std::string first = unique("first"), second = unique("second");
    ASSERT_EQ(start(service_path(allowed_copy()), first).body, "");
    ASSERT_TRUE(processes_become(first, 1));
    EXPECT_NE(start(service_path(folder_ / "missing.exe"), "x").body, "");
    EXPECT_TRUE(processes_become(first, 1)) << "a refused start leaves the child running";
    ASSERT_EQ(start(service_path(allowed_copy("other.exe")), second).body, "");
    EXPECT_TRUE(ended_by_now(first)) << "the earlier child has ended when the start answers";
    EXPECT_TRUE(processes_become(second, 1));
}

TEST_F(Supervision, PassesTheArgumentAsExactlyOneArgument) {
    const fs::path child = allowed_copy();
    const std::string marker = unique("arg");
    const std::string args[] = {marker + " with spaces",
                                marker + "\twith\ttabs",
                                marker + "\"quoted\" \"",
                                marker + " trailing\\",
                                marker + "\\\\\"",
                                marker + " ends in two\\\\",
                                "",
                                marker + "é ünïcode"};
    for (const std::string& arg : args) {
        SCOPED_TRACE(arg);
        ASSERT_EQ(start(service_path(child), arg).body, "");
        EXPECT_TRUE(log_shows("argc=2\n\nargv[1]=" + hex(arg) + "\n"));
    }
}

TEST_F(Supervision, AStopAfterTheChildEndedByItselfIsAnswered) {
    ASSERT_EQ(start(service_path(allowed_copy()), "exit").body, "");
    EXPECT_TRUE(log_shows("argv[1]=" + hex("exit") + "\n"));
    ASSERT_TRUE(children_ended());
    EXPECT_EQ(request("POST", "/stop").body, "");
    EXPECT_EQ(request("GET", "/ping").body, allowed_digest()) << "the service goes on serving";
}

// A stop sent whole by a client that then ends its side (`printf ... | nc -N`) ends the child, and is answered once
// it has ended, over either protocol.
TEST_F(Supervision, AStopWhoseClientEndsItsSideAfterItStillEndsTheChild) {
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        const std::string marker = unique("half-closed-stop");
        ASSERT_EQ(start(service_path(allowed_copy()), marker).body, "");
        ASSERT_TRUE(processes_become(marker, 1));
        if (http2) {
            const Http2Response stopped = http2_exchange({{"POST", "/stop", {}, ""}}, true).at(0);
            ASSERT_FALSE(stopped.fields.empty()) << "not answered";
            EXPECT_EQ(stopped.fields[0].second, "200");
        } else {
            Connection connection;
            connection.send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            ::shutdown(connection.descriptor(), SHUT_WR);
            EXPECT_EQ(connection.read_until_closed().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "not answered";
        }
        EXPECT_TRUE(ended_by_now(marker)) << "answered before the child had ended";
    }
}

// A stop whose request cannot be read whole is refused and does not end the child, nor does a stop hidden in its
// body. A stop that ran would answer only once the child had ended, and the connection closes after the refusal, so
// the child is counted once the connection has closed.
TEST_F(Supervision, AStopWhoseBodyCannotBeReadLeavesTheChildRunning) {
    const std::string marker = unique("left-running");
    ASSERT_EQ(start(service_path(allowed_copy()), marker).body, "");
    ASSERT_TRUE(processes_become(marker, 1));
    const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        std::string request;
        bool half_close;
    };
    const Case cases[] = {
        {stop + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n0\r\n\r\n", false},
        {stop + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", false},
        {stop + "Transfer-Encoding: chunked\r\n\r\n" + std::string(64 * 1024, '0') + "3\r\nabc\r\n0\r\n\r\n", false},
        {stop + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
        {stop + "Content-Length: 10\r\n\r\nabc", true},
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + stop + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 80));
        Connection connection;
        connection.send(c.request);
        if (c.half_close) ::shutdown(connection.descriptor(), SHUT_WR);
        const std::string answer = connection.read_until_closed();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_EQ(processes_with(marker), 1);
    }
}

struct CaptureCase {
    std::string name;
    std::string written;
    std::vector<std::string> entries;  // expected right after the child's own argument lines
};

class Capture : public Supervision, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, SplitsStandardErrorIntoLogEntries) {
    const std::string arg = "write:" + hex(GetParam().written);
    ASSERT_EQ(start(service_path(allowed_copy()), arg).body, "");
    std::string expected = "argv[1]=" + hex(arg) + "\n";
    for (const std::string& entry : GetParam().entries) expected += "\n" + entry + "\n";
    ASSERT_TRUE(log_shows(expected)) << logs().substr(0, 2000);
    ASSERT_TRUE(children_ended());
    const std::string body = logs();
    const std::size_t at = body.rfind(expected);
    const std::string after = body.substr(at + expected.size());
    EXPECT_TRUE(after.empty() || after.rfind("\nargc=", 0) == 0)
        << "nothing more of this child: " << after.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Capture,
    ::testing::Values(
        CaptureCase{"crlf", "hello\r\nworld\n", {"hello", "world"}},
        CaptureCase{"final_line_without_lf", "first\nlast", {"first", "last"}},
        CaptureCase{"final_cr_kept", "abc\r", {"abc\r"}}, CaptureCase{"one_cr_removed", "abc\r\r\n", {"abc\r"}},
        CaptureCase{"empty_lines", "\n\r\nx\n", {"", "", "x"}},
        CaptureCase{"longer_than_a_read", std::string(12000, 'L') + "\n", {std::string(12000, 'L')}},
        CaptureCase{"character_split_across_reads",
                    std::string(8191, 's') + "\xc3\xa9\n",
                    {std::string(8191, 's') + "\xc3\xa9"}},
        CaptureCase{
            "invalid_utf8_is_replaced", "good\nbad \xff line\nafter\n", {"good", "bad \xef\xbf\xbd line", "after"}},
        CaptureCase{
            "overlong_encoding_is_replaced", "fine\n\xc0\xaf\nafter\n", {"fine", "\xef\xbf\xbd\xef\xbf\xbd", "after"}},
        // What a program writing the Windows code page 1252 makes of "café".
        CaptureCase{"code_page_text", "caf\xe9\n", {"caf\xef\xbf\xbd"}}),
    [](const ::testing::TestParamInfo<CaptureCase>& case_info) { return case_info.param.name; });

// Before, the capture stopped at the first invalid line and closed the pipe, and the child's next write killed it.
TEST_F(Supervision, AChildWritingInvalidUtf8StaysAliveAndItsLaterLinesAreLogged) {
    const std::string marker = unique("invalid");
    const std::string bytes = marker + "\n\xff\xfe not UTF-8\n";
    ASSERT_EQ(start(service_path(allowed_copy()), "write-live:" + hex(bytes)).body, "");
    EXPECT_TRUE(log_shows(marker + "\n\n\xef\xbf\xbd\xef\xbf\xbd not UTF-8\n\nstill alive\n"))
        << logs().substr(0, 2000);
    EXPECT_TRUE(processes_become(hex(bytes), 1)) << "the child runs on";
}

// The line as the log holds it: pieces of at most the bound, each ending where a character ends.
std::vector<std::string> cut_at_characters(const std::string& line, const std::vector<std::size_t>& character_sizes,
                                           std::size_t bound) {
    std::vector<std::string> pieces(1);
    std::size_t at = 0;
    for (std::size_t i = 0; at < line.size(); ++i) {
        const std::size_t size = character_sizes[i % character_sizes.size()];
        if (pieces.back().size() + size > bound) pieces.emplace_back();
        pieces.back() += line.substr(at, size);
        at += size;
    }
    return pieces;
}

TEST_F(Supervision, ALineLongerThanTheBoundBecomesSeveralEntries) {
    constexpr std::size_t bound = 48 * 1024;
    const std::size_t length = 2 * bound + 1001;  // whole "ab\u20ac" units: the last character is not cut short
    const std::string arg = "long-line:" + std::to_string(length);
    ASSERT_EQ(start(service_path(allowed_copy()), arg).body, "");
    ASSERT_TRUE(children_ended());
    std::string line;
    while (line.size() < length) line += "ab\xe2\x82\xac";
    line.resize(length);
    std::string expected = "argv[1]=" + hex(arg) + "\n";
    for (const std::string& piece : cut_at_characters(line, {1, 1, 3}, bound)) expected += "\n" + piece + "\n";
    ASSERT_TRUE(log_shows(expected));
    EXPECT_TRUE(logs().ends_with(expected));
}

// The test host cuts lines where it is told to, so that the cut shows with a few bytes.
TEST_F(Supervision, TheTestHostCutsLinesAtTheBoundItIsGiven) {
    if (external_server()) GTEST_SKIP() << "the external server's bound is its own";
    struct OwnHost {
        HubHost host = start_hub_host({"--max-log-line-bytes", "6"});
        std::uint16_t shared_port = endpoint_port();
        OwnHost() { use_endpoint_port(host.port); }
        ~OwnHost() {
            use_endpoint_port(shared_port);
            if (host.pid > 0) stop_process(host.pid);
        }
    } own;
    ASSERT_NE(own.host.port, 0) << "the hub host did not start serving";
    const std::string arg = "write:" + hex("abcdefgh\xe2\x82\xac\n\xff\xff\xff\n");
    ASSERT_EQ(start(service_path(allowed_copy()), arg).body, "");
    ASSERT_TRUE(children_ended());
    const std::string r = "\xef\xbf\xbd";
    EXPECT_TRUE(log_shows("abcdef\n\ngh\xe2\x82\xac\n\n" + r + r + "\n\n" + r + "\n")) << logs();
}

// A child that started another process which holds its standard error: ending the child ends that process too
// (Linux: its process group; Windows: its Job), and the capture ends with the child even when a descendant left the
// group and still holds the pipe: none of its lines reach the log after the stop or the next start.
class EndingAChild : public Supervision, public ::testing::WithParamInterface<std::string> {
protected:
    // The threads and descriptors of the hub host this run started, or (-1, -1).
    static std::pair<int, int> host_threads_and_descriptors() {
        const pid_t host = endpoint_host_pid();
        if (host < 0) return {-1, -1};
        const auto count = [](const std::string& folder) {
            int entries = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
            return entries;
        };
        const std::string proc = "/proc/" + std::to_string(host);
        return {count(proc + "/task"), count(proc + "/fd")};
    }
};

TEST_P(EndingAChild, EndsWhatItStartedAndItsCapture) {
    const fs::path child = allowed_copy();
    // A first child and its capture come and go, so that what the service makes once is there for the baseline.
    ASSERT_EQ(start(service_path(child), "exit").body, "");
    ASSERT_TRUE(children_ended());
    request("POST", "/stop");
    const auto baseline = host_threads_and_descriptors();

    const std::string tag = unique("tick");
    ASSERT_EQ(start(service_path(child), GetParam() + ":" + tag).body, "");
    ASSERT_TRUE(log_shows("grandchild " + tag + " 3\n")) << logs().substr(0, 2000);
    EXPECT_TRUE(processes_become(tag, 2));
    ASSERT_EQ(request("POST", "/stop").body, "");
    const std::string after_stop = logs();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs(), after_stop) << "a line came after the stop";
    const std::string next = unique("next");
    ASSERT_EQ(start(service_path(child), next).body, "");
    ASSERT_TRUE(log_shows("argv[1]=" + hex(next) + "\n"));
    std::this_thread::sleep_for(300ms);
    const std::string body = logs();
    EXPECT_EQ(body.substr(body.find("argv[1]=" + hex(next))).find("grandchild " + tag), std::string::npos)
        << "a line of the grandchild after the next start";
    // A grandchild that escaped the group dies of its next write to the closed pipe.
    EXPECT_TRUE(processes_become(tag, 0));
    request("POST", "/stop");

    if (baseline.first < 0) return;
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    auto now = host_threads_and_descriptors();
    while ((now.first > baseline.first || now.second > baseline.second) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        now = host_threads_and_descriptors();
    }
    EXPECT_LE(now.first, baseline.first) << "threads";
    EXPECT_LE(now.second, baseline.second) << "descriptors";
}

INSTANTIATE_TEST_SUITE_P(Grandchildren, EndingAChild, ::testing::Values("grandchild", "escaping-grandchild"),
                         [](const ::testing::TestParamInfo<std::string>& mode) {
                             return mode.param == "grandchild" ? std::string("in_its_group")
                                                               : std::string("escaped_from_its_group");
                         });

TEST_F(Supervision, StandardOutputIsNeverCaptured) {
    const std::string marker = unique("stdout-only");
    ASSERT_EQ(start(service_path(allowed_copy()), "stdout:" + marker).body, "");
    EXPECT_TRUE(log_shows("argv[1]=" + hex("stdout:" + marker) + "\n"));
    ASSERT_TRUE(children_ended());
    EXPECT_EQ(logs().find(marker + "\n"), std::string::npos);
}

TEST_F(Supervision, AFailedLaunchLogsItsTextOnceAndLeavesNoChild) {
    const std::string running = unique("before-failure");
    ASSERT_EQ(start(service_path(allowed_copy()), running).body, "");
    ASSERT_TRUE(processes_become(running, 1));
    // Its own lines come through its capture thread; they must be in before counting.
    ASSERT_TRUE(log_shows("argv[1]=" + hex(running) + "\n"));

    const std::string log_before = logs();
    const Answer failed = start(service_path(allowed_copy()), std::string("nul\0inside", 10));
    EXPECT_EQ(failed.status, "200");
    EXPECT_EQ(failed.body, "nul byte found in provided data");
    EXPECT_EQ(logs(), with_entry_appended(log_before, "nul byte found in provided data")) << "logged once";
    EXPECT_TRUE(processes_become(running, 0)) << "the earlier child was ended first";
}

TEST_F(Supervision, AFileThatMayNotBeExecutedFailsToLaunch) {
    if (windows_paths()) GTEST_SKIP() << "execute permission is a Linux file mode";
    const fs::path child = allowed_copy();
    fs::permissions(child, fs::perms::owner_read | fs::perms::owner_write);
    const Answer failed = start(service_path(child), "never");
    EXPECT_EQ(failed.body, "Permission denied (os error 13)");
    EXPECT_TRUE(logs().ends_with("Permission denied (os error 13)\n"));
}

TEST_F(Supervision, ConcurrentStartsLeaveExactlyOneChild) {
    const fs::path child = allowed_copy();
    const std::string stem = unique("concurrent");
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&, i] { start(service_path(child), stem + "-" + std::to_string(round * 4 + i)); });
        for (std::thread& client : clients) client.join();
        EXPECT_TRUE(processes_become(stem, 1));
    }
    request("POST", "/stop");
    EXPECT_TRUE(processes_become(stem, 0));
}

TEST_F(Supervision, AStormOfStartsStopsAndLogReadsLeavesAtMostOneChild) {
    // Starts, stops and log reads from several clients at once for a few seconds: every request is answered,
    // and afterwards one child runs (if a start came last) or none.
    const fs::path child = allowed_copy();
    const std::string stem = unique("storm");
    std::atomic<bool> storming = true;
    std::atomic<int> unanswered = 0;
    std::atomic<int> launched = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < 6; ++client)
        clients.emplace_back([&, client] {
            for (int i = 0; storming; ++i) {
                Answer answer;
                switch ((client + i) % 3) {
                    case 0:
                        answer = start(service_path(child), stem + "-" + std::to_string(client));
                        if (answer.status == "200" && answer.body.empty()) ++launched;
                        break;
                    case 1: answer = request("POST", "/stop"); break;
                    default: answer = request("GET", "/logs"); break;
                }
                if (answer.status != "200") ++unanswered;
            }
        });
    std::this_thread::sleep_for(3s);
    storming = false;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unanswered, 0);
    EXPECT_GT(launched, 0);
    EXPECT_TRUE(processes_become(stem, 0, 1s) || processes_become(stem, 1));
    EXPECT_EQ(request("GET", "/ping").body, allowed_digest());
    EXPECT_EQ(request("GET", "/logs").status, "200");
    request("POST", "/stop");
    EXPECT_TRUE(processes_become(stem, 0));
}

// Verification runs below the priority of the threads that serve HTTP; the child must not inherit that.
TEST_F(Supervision, TheChildRunsAtTheServicesOwnPriority) {
    const pid_t host = endpoint_host_pid();
    if (host < 0) GTEST_SKIP() << "the priority is read from the test host this run started";
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(host));
    ASSERT_EQ(errno, 0);
    ASSERT_EQ(start(service_path(allowed_copy()), "nice").body, "");
    EXPECT_TRUE(log_shows("nice=" + std::to_string(own) + "\n")) << logs().substr(0, 2000);
}

TEST_F(Supervision, TheChildHoldsOnlyItsStandardStreams) {
    if (windows_paths()) GTEST_SKIP() << "the Wine harness checks that the port is free while a child runs";
    ASSERT_EQ(start(service_path(allowed_copy()), "fds").body, "");
    EXPECT_TRUE(log_shows("argv[1]=" + hex("fds") + "\n\nfd=0\n\nfd=1\n\nfd=2\n") ||
                log_shows("argv[1]=" + hex("fds") + "\n\nfd=2\n\nfd=1\n\nfd=0\n", 1s))
        << logs().substr(0, 2000);
}

TEST_F(Supervision, OnlyVerifiedBytesEverRun) {
    // Another program swaps itself in and out at the allowed path while starts are requested: whatever runs
    // must be the verified child, never the other program.
    const std::string other =
        read_file(test_child().parent_path() / (windows_paths() ? "quorvan-companion.exe" : "quorvan-companion"));
    ASSERT_FALSE(other.empty());
    const fs::path contested = allowed_copy("contested.exe");
    std::atomic<bool> swapping = true;
    std::thread swapper([&] {
        for (int i = 0; swapping && i < 100000; ++i) {
            std::ofstream out(contested, std::ios::binary | std::ios::trunc);  // fails while the service pins it
            out << (i % 2 == 0 ? other : child_bytes_);
        }
    });
    int launched = 0;
    for (int i = 0; i < 40; ++i)
        if (start(service_path(contested), "swap-" + std::to_string(i)).body.empty()) ++launched;
    swapping = false;
    swapper.join();
    request("POST", "/stop");
    ASSERT_TRUE(children_ended());
    EXPECT_EQ(logs().find("quorvan-companion started"), std::string::npos) << "unverified bytes ran";
    RecordProperty("verified_launches", launched);
}

}  // namespace
}  // namespace quorvan::testing
