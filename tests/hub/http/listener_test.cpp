// The control endpoint's socket before it serves: bound or adopted, what a failed bind leaves behind, and the port
// freed at once by close().

#include "hub/http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <system_error>

#include "fake_stream_socket.hpp"
#include "hub/http/runtime.hpp"

namespace quorvan {
namespace {

// The sockets this process holds, of every kind (the worker's own descriptors are not sockets).
std::size_t open_sockets() {
    std::size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Whether a client connecting to the port now is taken into the listen backlog.
bool connects(std::uint16_t port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

// A listener is never served here, so its services are only held, never used.
class ListenerTest : public fake_socket::FakeSocketTest {
protected:
    ControlListener& make_listener(std::uint16_t port) { return listeners_.emplace_back(runtime_, services_, port); }

    Runtime runtime_{1};
    const ConnectionServices& services_ = open_services({});
    std::list<ControlListener> listeners_;
};

// A host reports readiness once bind() returns: clients that connect from then on wait in the backlog for serve().
TEST_F(ListenerTest, ClientsConnectOnceBoundBeforeItServes) {
    ControlListener& listener = make_listener(0);
    ASSERT_EQ(listener.bind(), std::error_code());
    ASSERT_NE(listener.port(), 0);
    EXPECT_TRUE(connects(listener.port()));
}

// The service that cannot have its port holds no socket, and the error says why.
TEST_F(ListenerTest, AFailedBindHoldsNoSocket) {
    ControlListener& first = make_listener(0);
    ASSERT_EQ(first.bind(), std::error_code());
    const std::size_t sockets = open_sockets();
    ControlListener& second = make_listener(first.port());
    EXPECT_EQ(second.bind(), std::errc::address_in_use);
    EXPECT_EQ(open_sockets(), sockets);
    EXPECT_EQ(second.port(), 0);
}

// close() frees the port at once, for a service that cannot finish ending: no client reaches it, and another
// listener binds it. A second close does nothing.
TEST_F(ListenerTest, CloseFreesThePortAtOnce) {
    ControlListener& closed = make_listener(0);
    ASSERT_EQ(closed.bind(), std::error_code());
    const std::uint16_t port = closed.port();
    closed.close();
    EXPECT_FALSE(connects(port));
    ControlListener& next = make_listener(port);
    EXPECT_EQ(next.bind(), std::error_code());
    closed.close();
    EXPECT_TRUE(connects(port)) << "the second close reached the next listener's socket";
}

// A socket the service manager passes is taken with the rules of a bound one: it does not block the accepting
// thread, and a child started later does not inherit it.
TEST_F(ListenerTest, AnAdoptedSocketIsNonBlockingAndNotInherited) {
    const int passed = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(passed, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(passed, 8), 0);
    ControlListener& listener = make_listener(ControlEndpoint::port);
    ASSERT_EQ(listener.adopt(static_cast<os::NativeSocket>(passed)), std::error_code());
    EXPECT_NE(::fcntl(passed, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(listener.port(), 0);
    EXPECT_TRUE(connects(listener.port()));
}

}  // namespace
}  // namespace quorvan
