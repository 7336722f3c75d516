/*
 * Drives the systemd protocol functions against real kernel sockets instead of mocks: datagram
 * sockets stand in for the service manager and the journal, and loopback sockets for the endpoint
 * systemd would pass. The code under test finds its peers through environment variables, so each
 * test sets those it needs before a call and has them removed by its end. That state belongs to
 * the whole process, so these tests cannot share it between threads. Socket names carry the
 * process ID, which keeps concurrent runs apart.
 */
#include "linux/systemd_protocol.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::systemd {
namespace {

TEST(JournalDatagram, WritesPlainFieldsAsTextAndOthersWithTheirLength) {
    struct Case {
        std::vector<std::string> fields;
        std::string datagram;
    };
    // The last case shows the length form: "two\nlines" is 9 bytes, so the name and an LF are
    // followed by 9 as eight little-endian bytes, then the value and an LF. The explicit size 8
    // keeps the NUL bytes, at which a plain literal would end.
    const Case cases[] = {
        {{}, ""},
        {{"MESSAGE=hello", "PRIORITY=6"}, "MESSAGE=hello\nPRIORITY=6\n"},
        {{"EMPTY="}, "EMPTY=\n"},
        // A value may hold '=' and any byte but LF as text.
        {{"QUORVAN_PATH=/a=b\t\xff"}, "QUORVAN_PATH=/a=b\t\xff\n"},
        {{"QUORVAN_PATH=two\nlines"}, "QUORVAN_PATH\n" + std::string("\x09\0\0\0\0\0\0\0", 8) + "two\nlines\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(journal_datagram(c.fields), c.datagram);
}

// Sockets of the test's own for the service manager's side.
struct ManagerSocket {
    int descriptor = -1;
    ~ManagerSocket() {
        if (descriptor >= 0) ::close(descriptor);
    }
    // Takes one datagram per call, cut at 512 bytes. MSG_DONTWAIT makes an empty queue give
    // "<nothing>", so a missing message fails the comparison instead of hanging the test.
    std::string receive() const {
        char buffer[512];
        const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        return got < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(got));
    }
};

// The name must not be empty and must fit in sun_path, since it is copied without a check.
ManagerSocket bound_datagram_socket(const std::string& name) {
    ManagerSocket manager{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading NUL puts the name in Linux's abstract namespace, which leaves no file to unlink.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length covers just the name's bytes: in an abstract name, trailing zeros would count as
    // part of it.
    EXPECT_EQ(::bind(manager.descriptor, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    return manager;
}

TEST(Notify, SendsTheStateToTheSocketThatNotifySocketNames) {
    const std::string path = ::testing::TempDir() + "notify-" + std::to_string(::getpid());
    const std::string abstract = "@quorvan-notify-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    for (const std::string& name : {path, abstract}) {
        const ManagerSocket manager = bound_datagram_socket(name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(notify("READY=1\nSTATUS=x"), std::error_code()) << name;
        EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=x") << name;
    }
    ::unlink(path.c_str());
    ::setenv("NOTIFY_SOCKET", "relative/name", 1);
    // A name that starts with neither '/' nor '@' must give an error; which one is left open.
    EXPECT_TRUE(notify("READY=1"));
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify("READY=1"), std::errc::destination_address_required);
}

// Queues datagrams on the socket bound at `name` until it takes no more.
void fill(const std::string& name) {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const char datagram[512] = {};
    // MSG_DONTWAIT turns a full queue into a failed send, which ends the loop. Passing the whole
    // address suits path names only, as they end at the first NUL.
    while (::sendto(sender, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) > 0) {
    }
    ::close(sender);
}

// A manager or a journal that does not read its socket never holds a send for longer than it was given.
TEST(Datagrams, AFullQueueFailsWithinThePatienceGivenAndRoomLetsThemThrough) {
    using namespace std::chrono_literals;
    const std::string notify_path = ::testing::TempDir() + "notify-full-" + std::to_string(::getpid());
    const std::string journal_path = ::testing::TempDir() + "journal-full-" + std::to_string(::getpid());
    for (const std::string& path : {notify_path, journal_path}) ::unlink(path.c_str());
    const ManagerSocket manager = bound_datagram_socket(notify_path);
    const ManagerSocket journal = bound_datagram_socket(journal_path);
    fill(notify_path);
    fill(journal_path);
    ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
    ::setenv("QUORVAN_JOURNAL_SOCKET", journal_path.c_str(), 1);

    // With 200ms the call must take at least 200ms and less than 1200ms: the lower bound shows
    // that it did wait, and the extra second allows for a busy machine.
    for (const auto patience : {0ms, 200ms}) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(notify("STOPPING=1", patience), std::errc::resource_unavailable_try_again);
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_GE(waited, patience);
        EXPECT_LT(waited, patience + 1s);
    }
    const std::vector<std::string> fields = {"MESSAGE=lost"};
    EXPECT_TRUE(send_to_journal(fields));

    // Room made while readiness waits lets it through.
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);
        manager.receive();
    });
    // The patience of 5s far outlasts the reader's 100ms, so success here comes from the one
    // datagram it removes.
    EXPECT_EQ(notify("READY=1", 5s), std::error_code());
    reader.join();
    journal.receive();
    EXPECT_EQ(send_to_journal(fields), std::error_code());

    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("QUORVAN_JOURNAL_SOCKET");
    EXPECT_EQ(journal_socket_name(), "/run/systemd/journal/socket");
    for (const std::string& path : {notify_path, journal_path}) ::unlink(path.c_str());
}

TEST(PassedSockets, AreTakenOnlyWhenMeantForThisProcessAndTheirVariablesLeave) {
    struct Case {
        std::string pid;
        std::string count;
        int taken;
    };
    const std::string own = std::to_string(::getpid());
    // "1x" and the process ID with a trailing space check that the whole value must be a number,
    // not just its start.
    const Case cases[] = {
        {own, "1", 1}, {own, "2", 2},       {std::to_string(::getpid() + 1), "1", 0}, {own, "0", 0}, {own, "1x", 0},
        {"", "1", 0},  {own + " ", "1", 0},
    };
    for (const Case& c : cases) {
        ::setenv("LISTEN_PID", c.pid.c_str(), 1);
        ::setenv("LISTEN_FDS", c.count.c_str(), 1);
        ::setenv("LISTEN_FDNAMES", "quorvan", 1);
        EXPECT_EQ(take_passed_sockets(), c.taken) << c.pid << " " << c.count;
        // The variables must go even when nothing was taken, or child processes would inherit
        // them.
        for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) EXPECT_EQ(std::getenv(name), nullptr);
    }
}

TEST(PassedSockets, OnlyAListeningStreamSocketOnTheExactAddressIsTheEndpoint) {
    sockaddr_in wanted{};
    wanted.sin_family = AF_INET;
    wanted.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binds to port 0 so that the kernel picks a free port, then writes the real port back into
    // the caller's address. The address passed in therefore matches the socket exactly afterwards.
    const auto make = [](int type, bool listening, sockaddr_in& address) {
        const int descriptor = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        address.sin_port = 0;
        EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
        if (listening) {
            EXPECT_EQ(::listen(descriptor, 1), 0);
        }
        return descriptor;
    };
    const int listening = make(SOCK_STREAM, true, wanted);
    EXPECT_TRUE(is_listening_on(listening, wanted));

    sockaddr_in other_port = wanted;
    // The port is stored in network order, so it is converted before adding: 40000 becomes 40001.
    // At 65535 the cast wraps to 0, which still differs.
    other_port.sin_port = htons(static_cast<std::uint16_t>(ntohs(wanted.sin_port) + 1));
    EXPECT_FALSE(is_listening_on(listening, other_port));
    sockaddr_in any_address = wanted;
    // The wildcard address covers loopback, yet it is not the address the socket is bound to, so
    // it must not match.
    any_address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_FALSE(is_listening_on(listening, any_address));

    // This socket and the UDP one are each compared with their own bound address, so only the
    // missing listen or the wrong type can cause the refusal.
    sockaddr_in not_listening{wanted};
    const int bound_only = make(SOCK_STREAM, false, not_listening);
    EXPECT_FALSE(is_listening_on(bound_only, not_listening));
    sockaddr_in datagram{wanted};
    const int udp = make(SOCK_DGRAM, false, datagram);
    EXPECT_FALSE(is_listening_on(udp, datagram));
    for (const int descriptor : {listening, bound_only, udp}) ::close(descriptor);
}

}  // namespace
}  // namespace quorvan::systemd
