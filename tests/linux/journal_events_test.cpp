// The Linux service's own events in the journal. No journald runs here: the test moves itself into private mount
// and network namespaces (root only), puts a stand-in journal socket at /run/systemd/journal/socket, and reads
// back the entries the service sends in the journal's native protocol.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allowed_digest.hpp"
#include "support/digest_text.hpp"
#include "support/http_client.hpp"
#include "support/start_body.hpp"
#include "support/test_process.hpp"

namespace quorvan::testing {
namespace {

using namespace std::chrono_literals;

// Why the namespaces could not be entered; empty once they were.
std::string isolation_failure = "not attempted";

// Private mount and network namespaces with the loopback interface up, and a tmpfs over /run so that the journal
// socket path is this test's own. Called before any thread exists: unshare refuses a mount namespace otherwise.
void isolate() {
    if (::geteuid() != 0) {
        isolation_failure = "needs root (private mount and network namespaces for a stand-in journal)";
        return;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        isolation_failure = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        isolation_failure = std::string("mount: ") + std::strerror(errno);
        return;
    }
    std::filesystem::create_directories("/run/systemd/journal");
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    ::close(control);
    isolation_failure = up ? "" : std::string("bringing up lo: ") + std::strerror(errno);
}

using Entry = std::map<std::string, std::string>;

// Parses one native-protocol datagram: "KEY=value\n" lines, or "KEY\n" + little-endian 64-bit length + bytes + "\n"
// for a value that holds a newline.
std::optional<Entry> parse_entry(const std::string& datagram) {
    Entry entry;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t line_end = datagram.find('\n', at);
        if (line_end == std::string::npos) return std::nullopt;
        const std::size_t equals = datagram.find('=', at);
        if (equals != std::string::npos && equals < line_end) {
            entry[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, line_end - equals - 1);
            at = line_end + 1;
            continue;
        }
        const std::string key = datagram.substr(at, line_end - at);
        at = line_end + 1;
        if (datagram.size() - at < 8) return std::nullopt;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(datagram[at + i]);
        at += 8;
        if (datagram.size() - at < size + 1 || datagram[at + size] != '\n') return std::nullopt;
        entry[key] = datagram.substr(at, size);
        at += size + 1;
    }
    return entry;
}

TEST(JournalProtocol, ParsesPlainAndBinaryFields) {
    std::string binary = "MESSAGE\n";
    const std::string value = "two\nlines";
    for (int i = 0; i < 8; ++i) binary.push_back(static_cast<char>(i == 0 ? value.size() : 0));
    const auto entry = parse_entry("PRIORITY=6\n" + binary + value + "\nQUORVAN_EVENT=x=y\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (Entry{{"PRIORITY", "6"}, {"MESSAGE", value}, {"QUORVAN_EVENT", "x=y"}}));
    EXPECT_FALSE(parse_entry("MESSAGE\n\x05\n"));
}

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A datagram socket bound at `path`, in place of whatever was there.
int bound_datagram_socket(const char* path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    ::unlink(address.sun_path);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return descriptor;
}

// The stand-in journald: the socket the service sends its entries to.
class JournalSocket {
public:
    JournalSocket() : descriptor_(bound_datagram_socket("/run/systemd/journal/socket")) {}
    ~JournalSocket() { ::close(descriptor_); }

    // The next entry within the timeout.
    std::optional<Entry> next(std::chrono::milliseconds timeout = 5s) {
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string buffer(256 * 1024, '\0');
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(descriptor_, &message, MSG_CMSG_CLOEXEC);
        if (size < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(size));
        // An entry too large for a datagram comes as a sealed memfd in an empty one.
        if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
            EXPECT_EQ(size, 0) << "a passed memfd comes in an empty datagram";
            EXPECT_NE(::fcntl(passed, F_GET_SEALS) & F_SEAL_WRITE, 0) << "the passed memfd is not sealed";
            buffer = contents_of("/proc/self/fd/" + std::to_string(passed));
            ::close(passed);
        }
        const auto entry = parse_entry(buffer);
        EXPECT_TRUE(entry) << "not the native protocol: " << buffer;
        return entry;
    }

    // Queues entries of the event "filler" until the socket takes no more, as a journal that does not read would
    // leave it. Returns how many it took.
    int fill() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        const std::string filler = "QUORVAN_EVENT=filler\n";
        int taken = 0;
        while (::sendto(sender, filler.data(), filler.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address) > 0)
            ++taken;
        ::close(sender);
        return taken;
    }

    // The next entry of the given event, skipping none: events arrive in the order they happened.
    Entry expect(const std::string& event) {
        const auto entry = next();
        if (!entry) {
            ADD_FAILURE() << "no " << event << " event within 5 s";
            return {};
        }
        EXPECT_EQ(entry->count("QUORVAN_EVENT") ? entry->at("QUORVAN_EVENT") : "", event);
        return *entry;
    }

private:
    const int descriptor_;
};

// The service manager's end of NOTIFY_SOCKET, enough to wait for readiness.
class NotifySocket {
public:
    NotifySocket() : descriptor_(bound_datagram_socket("/run/quorvan-notify")) {
        timeval timeout{5, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(descriptor_); }
    std::string receive() {
        char buffer[4096];
        const ssize_t size = ::recv(descriptor_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

private:
    const int descriptor_;
};

const std::string notify_environment = "NOTIFY_SOCKET=/run/quorvan-notify";
const std::string endpoint_address = "127.0.0.1:47890";

std::string start(const std::string& path, const std::string& arg) {
    return http2_exchange({{"POST", "/start", {}, start_body(path, arg)}}).at(0).body;
}

// The fields every entry carries, and a MESSAGE_ID that is the same for every entry of one event.
void expect_common_fields(const Entry& entry, const std::string& priority,
                          std::map<std::string, std::string>& message_ids) {
    EXPECT_EQ(entry.count("MESSAGE"), 1u);
    EXPECT_FALSE(entry.count("MESSAGE") && entry.at("MESSAGE").empty());
    EXPECT_EQ(entry.count("PRIORITY") ? entry.at("PRIORITY") : "", priority);
    EXPECT_EQ(entry.count("SYSLOG_IDENTIFIER") ? entry.at("SYSLOG_IDENTIFIER") : "", "quorvan-helper");
    const std::string id = entry.count("MESSAGE_ID") ? entry.at("MESSAGE_ID") : "";
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    const std::string event = entry.count("QUORVAN_EVENT") ? entry.at("QUORVAN_EVENT") : "";
    const auto [known, inserted] = message_ids.emplace(event, id);
    EXPECT_EQ(known->second, id) << "one MESSAGE_ID per event";
    for (const auto& [other_event, other_id] : message_ids) {
        if (other_event != event) {
            EXPECT_NE(other_id, id) << event << " and " << other_event;
        }
    }
}

// Stops the service, whose stop is then the journal's last entry.
void stop_as_the_last_entry(TestProcess& service, JournalSocket& journal) {
    service.signal(SIGTERM);
    journal.expect("stopped");
    service.wait_for_end(5s);
    EXPECT_FALSE(journal.next(200ms)) << "nothing more";
}

class JournalEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolation_failure.empty()) GTEST_SKIP() << "skipped: " << isolation_failure;
        folder_ = std::filesystem::temp_directory_path() / ("quorvan-journal-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A runtime directory as the service's units give it, in the test's folder.
    std::string runtime_environment() {
        std::filesystem::create_directories(folder_ / "runtime");
        return "RUNTIME_DIRECTORY=" + (folder_ / "runtime").string();
    }

    std::filesystem::path folder_;
};

// One service's life as the journal tells it: listening, a launch, refusals, a failed launch, the stop.
TEST_F(JournalEvents, TheServiceLifeReadsAsAnAuditTrail) {
    JournalSocket journal;
    NotifySocket notify;
    std::map<std::string, std::string> message_ids;
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment});
    ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);

    const Entry listening = journal.expect("listening");
    expect_common_fields(listening, "6", message_ids);
    EXPECT_EQ(listening.at("QUORVAN_ADDRESS"), endpoint_address);
    EXPECT_EQ(listening.at("MESSAGE"), "Listening on " + endpoint_address);
    // Started without the runtime directory its units give it, the service says once that it records no child.
    const Entry unrecorded = journal.expect("child_not_recorded");
    expect_common_fields(unrecorded, "4", message_ids);
    EXPECT_EQ(unrecorded.at("QUORVAN_ERROR"), "RUNTIME_DIRECTORY is not set");
    EXPECT_EQ(unrecorded.at("MESSAGE"),
              "The child is not recorded (RUNTIME_DIRECTORY is not set): a child still running when the service ends "
              "is not ended by its next run");

    const std::string marker = "journal-" + std::to_string(::getpid());
    ASSERT_EQ(start(QUORVAN_TEST_CHILD, marker), "");
    const Entry launched = journal.expect("child_launched");
    expect_common_fields(launched, "6", message_ids);
    EXPECT_EQ(launched.at("QUORVAN_PATH"), QUORVAN_TEST_CHILD);
    // A sanitizer's runtime may re-execute the child at its start, which blanks its command line for a moment.
    const std::string command_line_file = "/proc/" + launched.at("QUORVAN_PID") + "/cmdline";
    std::string child_command_line = contents_of(command_line_file);
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         child_command_line.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until;)
        child_command_line = (std::this_thread::sleep_for(10ms), contents_of(command_line_file));
    EXPECT_NE(child_command_line.find(marker), std::string::npos) << "QUORVAN_PID is the child's pid";

    // A file with another digest, a file that cannot be read: both refused, naming both digests.
    const std::string other = (folder_ / "other").string();
    std::ofstream(other) << "not the allowed program\n";
    const std::string missing = (folder_ / "missing").string();
    struct Refusal {
        std::string path;
        std::string digest;
        std::string unread_reason;  // QUORVAN_ERROR, only for a file that was not read
    };
    // A path far longer than a journal datagram holds: the entry goes in a memfd, whole.
    const std::string long_missing = (folder_ / std::string(300 * 1024, 'x')).string();
    for (const Refusal& refusal : {Refusal{other, sha256_text(contents_of(other)), ""},
                                   Refusal{missing, "", "No such file or directory (os error 2)"},
                                   Refusal{long_missing, "", "File name too long (os error 36)"}}) {
        SCOPED_TRACE(refusal.path.substr(0, 200));
        EXPECT_NE(start(refusal.path, "x"), "");
        const Entry refused = journal.expect("start_refused");
        expect_common_fields(refused, "4", message_ids);
        EXPECT_EQ(refused.at("QUORVAN_PATH"), refusal.path);
        EXPECT_EQ(refused.at("QUORVAN_DIGEST"), refusal.digest);
        EXPECT_EQ(refused.at("QUORVAN_ALLOWED_DIGEST"), AllowedDigest);
        if (refusal.unread_reason.empty()) {
            EXPECT_EQ(refused.count("QUORVAN_ERROR"), 0u) << "a file that was read has no reason for not being read";
        } else {
            EXPECT_EQ(refused.at("QUORVAN_ERROR"), refusal.unread_reason);
            EXPECT_NE(refused.at("MESSAGE").find("was not read (" + refusal.unread_reason + ")"), std::string::npos)
                << refused.at("MESSAGE").substr(0, 300);
        }
    }

    // Files that not every local user may read: the answer hides their digest, the event names it.
    const std::filesystem::path owner_only_folder = folder_ / "owner only";
    std::filesystem::create_directories(owner_only_folder);
    std::filesystem::permissions(owner_only_folder, std::filesystem::perms::owner_all);
    const std::string owner_only_file = (folder_ / "owner-only").string();
    const std::string in_owner_only_folder = (owner_only_folder / "readable").string();
    std::ofstream(owner_only_file) << "1234\n";
    std::filesystem::permissions(owner_only_file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(in_owner_only_folder) << "4321\n";
    for (const std::string& hidden : {owner_only_file, in_owner_only_folder}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(start(hidden, "x"), refusal_of_missing_file());
        const Entry refused = journal.expect("start_refused");
        EXPECT_EQ(refused.at("QUORVAN_DIGEST"), sha256_text(contents_of(hidden)));
        EXPECT_EQ(refused.count("QUORVAN_ERROR"), 0u);
    }

    // The allowed bytes in a file that may not be executed.
    const std::string not_executable = (folder_ / "not-executable").string();
    std::filesystem::copy_file(QUORVAN_TEST_CHILD, not_executable);
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);
    const std::string answer = start(not_executable, "x");
    // It ended the child first.
    const Entry ended = journal.expect("child_exited");
    expect_common_fields(ended, "6", message_ids);
    EXPECT_EQ(ended.at("QUORVAN_PID"), launched.at("QUORVAN_PID"));
    EXPECT_EQ(ended.at("QUORVAN_ENDED_BY_SERVICE"), "yes");
    const Entry failed = journal.expect("launch_failed");
    expect_common_fields(failed, "4", message_ids);
    EXPECT_EQ(failed.at("QUORVAN_PATH"), not_executable);
    EXPECT_EQ(failed.at("QUORVAN_ERROR"), answer);
    EXPECT_EQ(failed.at("QUORVAN_ERROR"), "Permission denied (os error 13)");

    service.signal(SIGTERM);
    const Entry stopped = journal.expect("stopped");
    expect_common_fields(stopped, "6", message_ids);
    EXPECT_EQ(stopped.at("QUORVAN_ADDRESS"), endpoint_address);
    service.wait_for_end(5s);
    EXPECT_EQ(service.standard_error(), "");
    EXPECT_FALSE(journal.next(200ms)) << "nothing more";
}

// With its runtime directory the service records its child and says nothing of it; a record that cannot be written
// there fails the launch, whose event names the system's error.
TEST_F(JournalEvents, ARecordThatCannotBeWrittenIsALaunchThatFailed) {
    JournalSocket journal;
    NotifySocket notify;
    const std::string runtime = runtime_environment();
    std::filesystem::create_directories(folder_ / "runtime" / "child");
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment, runtime});
    ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);
    journal.expect("listening");
    const std::string marker = "journal-unrecorded-" + std::to_string(::getpid());
    EXPECT_EQ(start(QUORVAN_TEST_CHILD, marker), "Is a directory (os error 21)");
    const Entry failed = journal.expect("launch_failed");
    EXPECT_EQ(failed.at("QUORVAN_PATH"), QUORVAN_TEST_CHILD);
    EXPECT_EQ(failed.at("QUORVAN_ERROR"), "Is a directory (os error 21)");
    stop_as_the_last_entry(service, journal);
}

// A client that sends refusal after refusal fills the journal with a burst and a count, not with every refusal,
// and ping answers meanwhile.
TEST_F(JournalEvents, ABurstOfRefusalsIsRateLimitedAndCounted) {
    JournalSocket journal;
    NotifySocket notify;
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment, runtime_environment()});
    ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);
    journal.expect("listening");
    const std::string other = (folder_ / "other").string();
    std::ofstream(other) << "not the allowed program\n";

    std::atomic<bool> done = false;
    std::chrono::steady_clock::duration slowest_ping{};
    int pings = 0;
    std::thread pinger([&] {
        while (!done) {
            const auto began = std::chrono::steady_clock::now();
            const bool answered = http2_exchange({{"GET", "/ping", {}, ""}}).at(0).body == AllowedDigest;
            slowest_ping = std::max(slowest_ping, std::chrono::steady_clock::now() - began);
            pings += answered ? 1 : 0;
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto began = std::chrono::steady_clock::now();
    constexpr int refusals = 100;
    for (int i = 0; i < refusals; ++i) EXPECT_NE(start(other, "x"), "");
    const auto elapsed = std::chrono::steady_clock::now() - began;
    done = true;
    pinger.join();
    EXPECT_GT(pings, 0);
    EXPECT_LT(slowest_ping, 1s) << "ping waited behind the refusals";

    // The burst, then at most two a second while the refusals went on, then the count of the rest.
    int written = 0;
    std::uint64_t suppressed = 0;
    int counts = 0;
    while (const auto entry = journal.next(2s)) {
        const std::string event = entry->at("QUORVAN_EVENT");
        if (event == "start_refused") {
            ++written;
        } else if (event == "events_suppressed") {
            ++counts;
            const std::uint64_t count = std::stoull(entry->at("QUORVAN_COUNT"));
            EXPECT_GT(count, 0u) << "a count of nothing";
            suppressed += count;
            EXPECT_EQ(entry->at("MESSAGE"), entry->at("QUORVAN_COUNT") + " events were suppressed");
        } else {
            ADD_FAILURE() << "unexpected event " << event;
        }
        if (written + suppressed == refusals) break;
    }
    // After the burst every event written, a refusal or a count, took a token: two a second while the refusals and
    // the reading went on. A count goes with a refusal that a refilled token let through, or alone once a token is
    // free; a slow run (a sanitizer, a busy machine) frees tokens while the refusals still arrive.
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
    EXPECT_GE(written, 10);
    EXPECT_LE(written - 10 + counts, 2 * std::ceil(seconds.count()) + 2)
        << "after the burst, two events a second at most";
    EXPECT_LE(written, 10 + 2 * std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 2);
    EXPECT_GE(counts, 1) << "an event counts the suppressed ones";
    EXPECT_EQ(written + suppressed, static_cast<std::uint64_t>(refusals)) << "every refusal is written or counted";
    service.signal(SIGTERM);
    service.wait_for_end(5s);
}

// A journal that takes nothing makes no request wait; what it lost is counted and written once it reads again.
TEST_F(JournalEvents, EventsAJournalCannotTakeAreCountedNotWaitedFor) {
    JournalSocket journal;
    NotifySocket notify;
    const int fillers = journal.fill();
    ASSERT_GT(fillers, 0);
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment, runtime_environment()});
    ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);
    ASSERT_EQ(start(QUORVAN_TEST_CHILD, "full-journal-" + std::to_string(::getpid())), "");
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");

    for (int i = 0; i < fillers; ++i) journal.expect("filler");
    // Listening and the launch were lost, and the child's end too unless it was written only once the journal read
    // again (the writer thread may not have reached it before).
    auto next = journal.next();
    const bool end_written = next && next->count("QUORVAN_EVENT") && next->at("QUORVAN_EVENT") == "child_exited";
    if (end_written) next = journal.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->count("QUORVAN_EVENT") ? next->at("QUORVAN_EVENT") : "", "events_suppressed");
    EXPECT_EQ(next->count("QUORVAN_COUNT") ? next->at("QUORVAN_COUNT") : "", end_written ? "2" : "3");
    stop_as_the_last_entry(service, journal);
}

// A child's end is written as it comes, with its exit code or the signal that ended it, how long it ran and whether
// the service ended it; one that ends on its own soon after its launch is an event of its own, a warning.
TEST_F(JournalEvents, AChildsEndIsWrittenWithHowItEnded) {
    JournalSocket journal;
    NotifySocket notify;
    std::map<std::string, std::string> message_ids;
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment, runtime_environment()});
    ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);
    journal.expect("listening");

    enum class Ending { on_its_own, killed_from_outside, stop, next_start };
    struct Case {
        const char* name;
        std::string arg;
        Ending ending;
        std::chrono::milliseconds ending_after;  // from the launch to the stop, start or kill
        std::string event;
        std::string code_field;
        std::string code;
        std::string by_service;
        std::string says;  // after "<path> (pid <pid>) "
        std::chrono::milliseconds ran_at_least;
    };
    const Case cases[] = {
        {"exits with 0 at once", "exit", Ending::on_its_own, 0ms, "child_exited_early", "QUORVAN_EXIT_CODE", "0", "no",
         "exited with code 0 ", 0ms},
        {"exits with 3 after 1.2 s", "exit:3:1200", Ending::on_its_own, 0ms, "child_exited", "QUORVAN_EXIT_CODE", "3",
         "no", "exited with code 3 after ", 1200ms},
        {"killed at once from outside", "waits", Ending::killed_from_outside, 0ms, "child_exited_early",
         "QUORVAN_SIGNAL", "9", "no", "was ended by signal 9 (SIGKILL) ", 0ms},
        {"killed from outside after 1.2 s", "waits", Ending::killed_from_outside, 1200ms, "child_exited",
         "QUORVAN_SIGNAL", "9", "no", "was ended by signal 9 (SIGKILL) after ", 1200ms},
        // Its end is seen although what it started still holds its standard error.
        {"killed from outside while its grandchild keeps its standard error", "grandchild:journal",
         Ending::killed_from_outside, 300ms, "child_exited_early", "QUORVAN_SIGNAL", "9", "no",
         "was ended by signal 9 (SIGKILL) ", 300ms},
        {"ended by a stop", "waits", Ending::stop, 100ms, "child_exited", "QUORVAN_SIGNAL", "9", "yes",
         "was ended by the service after ", 100ms},
        {"ended by the next start", "waits", Ending::next_start, 100ms, "child_exited", "QUORVAN_SIGNAL", "9", "yes",
         "was ended by the service after ", 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(QUORVAN_TEST_CHILD, c.arg), "");
        // The service saw the launch before it answered.
        const auto launched_at = std::chrono::steady_clock::now();
        const Entry launched = journal.expect("child_launched");
        const std::string pid = launched.at("QUORVAN_PID");
        std::this_thread::sleep_until(launched_at + c.ending_after);
        switch (c.ending) {
            case Ending::on_its_own: break;
            case Ending::killed_from_outside: ::kill(std::stoi(pid), SIGKILL); break;
            case Ending::stop: EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, ""); break;
            case Ending::next_start: EXPECT_EQ(start(QUORVAN_TEST_CHILD, "waits"), ""); break;
        }
        const Entry ended = journal.expect(c.event);
        expect_common_fields(ended, c.event == "child_exited" ? "6" : "4", message_ids);
        EXPECT_EQ(ended.at("QUORVAN_PATH"), QUORVAN_TEST_CHILD);
        EXPECT_EQ(ended.at("QUORVAN_PID"), pid);
        EXPECT_EQ(ended.count(c.code_field), 1u);
        EXPECT_EQ(ended.count(c.code_field) ? ended.at(c.code_field) : "", c.code);
        EXPECT_EQ(ended.count("QUORVAN_EXIT_CODE") + ended.count("QUORVAN_SIGNAL"), 1u) << "a code or a signal";
        EXPECT_EQ(ended.at("QUORVAN_ENDED_BY_SERVICE"), c.by_service);
        // From the launch's answer to the end's event, with room for a slow machine.
        const auto ran_for = std::chrono::milliseconds(std::stoll(ended.at("QUORVAN_RAN_FOR_MS")));
        EXPECT_GE(ran_for, c.ran_at_least);
        EXPECT_LT(ran_for, c.ran_at_least + 3s);
        EXPECT_EQ(ended.at("MESSAGE").rfind(std::string(QUORVAN_TEST_CHILD) + " (pid " + pid + ") " + c.says, 0), 0u)
            << ended.at("MESSAGE");
        if (c.ending == Ending::next_start) {
            journal.expect("child_launched");
            EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
            EXPECT_EQ(journal.expect("child_exited").at("QUORVAN_ENDED_BY_SERVICE"), "yes");
        }
    }
    // A child that ended on its own is not ended again: the stop writes nothing.
    EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
    stop_as_the_last_entry(service, journal);
}

// A keeper that cannot be started leaves the child without a reader once the service ends: the service says so,
// right after the launch, with why. The keeper is looked for beside the service, so a copy of the service in a folder
// of its own sees only what each case puts there.
TEST_F(JournalEvents, AKeeperThatCannotBeStartedIsWrittenAfterItsChildsLaunch) {
    const std::filesystem::path built_keeper =
        std::filesystem::path(QUORVAN_SERVICE_FOR_TESTS).parent_path() / "quorvan-output-keeper";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> put_keeper;  // into the folder the service runs from
        std::string error;
    };
    const Case cases[] = {
        {"no keeper beside the service", [](const std::filesystem::path&) {}, "No such file or directory (os error 2)"},
        {"a keeper that is not a program",
         [](const std::filesystem::path& keeper) {
             std::ofstream(keeper) << "not a program\n";
             std::filesystem::permissions(keeper, std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec);
         },
         "Exec format error (os error 8)"},
        // Only a keeper that no one but its owner can change is trusted with the child's output.
        {"a keeper its group may change",
         [&built_keeper](const std::filesystem::path& keeper) {
             std::filesystem::copy_file(built_keeper, keeper);
             std::filesystem::permissions(keeper,
                                          std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
         },
         "No such file or directory (os error 2)"},
    };
    std::map<std::string, std::string> message_ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = folder_ / "lone service";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::filesystem::path service_copy = folder / "quorvan-helper-for-tests";
        std::filesystem::copy_file(QUORVAN_SERVICE_FOR_TESTS, service_copy);
        c.put_keeper(folder / "quorvan-output-keeper");
        JournalSocket journal;
        NotifySocket notify;
        TestProcess service(service_copy.string(), {notify_environment, runtime_environment()});
        ASSERT_EQ(notify.receive().rfind("READY=1", 0), 0u);
        journal.expect("listening");
        ASSERT_EQ(start(QUORVAN_TEST_CHILD, "waits"), "");
        const Entry launched = journal.expect("child_launched");
        const Entry unkept = journal.expect("keeper_not_started");
        expect_common_fields(unkept, "4", message_ids);
        EXPECT_EQ(unkept.at("QUORVAN_PATH"), QUORVAN_TEST_CHILD);
        EXPECT_EQ(unkept.at("QUORVAN_PID"), launched.at("QUORVAN_PID"));
        EXPECT_EQ(unkept.at("QUORVAN_ERROR"), c.error);
        EXPECT_EQ(unkept.at("MESSAGE"), "The keeper of " + std::string(QUORVAN_TEST_CHILD) + " (pid " +
                                            launched.at("QUORVAN_PID") + ") could not be started (" + c.error +
                                            "): once the service ends, nothing reads the child's standard error");
        // The child runs on without one, and the stop ends it as any other.
        EXPECT_EQ(http2_exchange({{"POST", "/stop", {}, ""}}).at(0).body, "");
        EXPECT_EQ(journal.expect("child_exited").at("QUORVAN_PID"), launched.at("QUORVAN_PID"));
        stop_as_the_last_entry(service, journal);
    }
}

// Holds 127.0.0.1:47890 as another program would.
int hold_port() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(descriptor, 1) != 0)
        std::abort();
    return descriptor;
}

// A start that cannot serve writes its error line to the journal as well, as an error.
TEST_F(JournalEvents, AFatalErrorIsWrittenWithItsLine) {
    JournalSocket journal;
    NotifySocket notify;
    const int holder = hold_port();
    TestProcess service(QUORVAN_SERVICE_FOR_TESTS, {notify_environment});
    service.wait_for_end(5s);
    ::close(holder);
    const std::string line = service.standard_error();
    const Entry fatal = journal.expect("fatal_error");
    std::map<std::string, std::string> message_ids;
    expect_common_fields(fatal, "3", message_ids);
    EXPECT_EQ(fatal.at("QUORVAN_ERROR") + "\n", line);
    EXPECT_EQ(line.rfind("Error: binding to 127.0.0.1:47890 failed: ", 0), 0u) << line;
}

}  // namespace
}  // namespace quorvan::testing

int main(int argc, char** argv) {
    quorvan::testing::isolate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
