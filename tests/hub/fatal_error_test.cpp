// The process's end on a fatal error: its report on standard error and in the system log, the host's last step,
// the exit status. Each case ends a process of its own (a death test); the system log is a journal socket of the
// test's, so that no case writes to the machine's.

#include "hub/fatal_error.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "os/system_error.hpp"

namespace quorvan {
namespace {

void host_last_step() { std::fputs("the host's last step\n", stderr); }

class FatalError : public ::testing::Test {
protected:
    static constexpr const char* journal_variable = "QUORVAN_JOURNAL_SOCKET";

    void SetUp() override {
        // The ended process is started anew rather than forked from this one, which may run threads of other tests.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The process started for a case inherits the name of the socket bound here, and sends to it.
        if (std::getenv(journal_variable) != nullptr) return;
        const std::string name = "quorvan-fatal-error-journal-" + std::to_string(::getpid());
        journal_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name ('@' to the service), which leaves no file behind.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::bind(journal_, reinterpret_cast<const sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        ::setenv(journal_variable, ("@" + name).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(journal_variable);
        if (journal_ >= 0) ::close(journal_);
    }

    // The event the ended process sent to the journal, if any.
    std::string journal_event() const {
        char datagram[2048];
        const ssize_t size = ::recv(journal_, datagram, sizeof datagram, MSG_DONTWAIT);
        return size < 0 ? std::string() : std::string(datagram, static_cast<std::size_t>(size));
    }
    void expect_fatal_error_event(std::string_view report) const {
        const std::string event = journal_event();
        EXPECT_NE(event.find("QUORVAN_EVENT=fatal_error\n"), std::string::npos) << event;
        EXPECT_NE(event.find("QUORVAN_ERROR=" + std::string(report) + "\n"), std::string::npos) << event;
    }

    int journal_ = -1;
};

// The report is out before the host's last step, which may itself fail to end well; the status is 1.
TEST_F(FatalError, WritesTheReportAsOneLineThenRunsTheHostsLastStepAndExitsWithOne) {
    EXPECT_EXIT(
        {
            set_before_exit(host_last_step);
            fatal_error("fatal error: a state the code cannot be in");
        },
        ::testing::ExitedWithCode(1), "^fatal error: a state the code cannot be in\nthe host's last step\n$");
    expect_fatal_error_event("fatal error: a state the code cannot be in");

    const std::string start_failure = start_failure_report("binding to 127.0.0.1:47890", "Address already in use");
    EXPECT_EQ(start_failure, "Error: binding to 127.0.0.1:47890 failed: Address already in use");
    EXPECT_EXIT(fatal_error(start_failure), ::testing::ExitedWithCode(1), "^" + start_failure + "\n$");
    expect_fatal_error_event(start_failure);
}

// Once report_internal_faults is called, an escaped exception and a fault the platform layer meets while closing
// end the process as a fatal error, each with a report that says what it was.
TEST_F(FatalError, InternalFaultsBecomeReportedFatalErrors) {
    struct Case {
        void (*fault)();
        std::string report;
    };
    const Case cases[] = {
        {[] {
             try {
                 throw std::runtime_error("cannot create a thread");
             } catch (...) {
                 std::terminate();
             }
         },
         "fatal error: cannot create a thread"},
        {[] {
             try {
                 throw 42;
             } catch (...) {
                 std::terminate();
             }
         },
         "fatal error: unknown exception"},
        {[] { std::terminate(); }, "fatal error: terminate called without an exception"},
        {[] { os::report_fault("fatal error: closing a handle that is closed already"); },
         "fatal error: closing a handle that is closed already"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                report_internal_faults();
                c.fault();
            },
            ::testing::ExitedWithCode(1), "^" + c.report + "\n$");
        expect_fatal_error_event(c.report);
    }
}

}  // namespace
}  // namespace quorvan
