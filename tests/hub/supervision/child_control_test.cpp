// What the supervisor keeps of the last child's end, for a status report: its exit code or signal, when, how long it
// ran and whether the service ended it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "hub/http/limits.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"

namespace quorvan {
namespace {

using namespace std::chrono_literals;

// Made as the hub makes it, and kept for the process: captures may still report after a test ends.
Supervisor& supervisor() {
    static auto* const events = new ServiceEvents;
    static auto* const log = new LogBuffer;
    const Limits limits;
    static auto* const made = new Supervisor(*log, *events, limits.supervision());
    return *made;
}

// The last end once it is another process's than `earlier` (or any, for 0).
std::optional<ChildEnd> end_other_than(std::uint64_t earlier) {
    for (const auto give_up = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < give_up;) {
        if (const auto end = supervisor().last_child_end(); end && end->process_id != earlier) return end;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

TEST(ChildEnd, TheLastEndIsKeptWithHowAndWhenAndWhoEndedIt) {
    struct Case {
        const char* arg;
        bool stopped;  // by the service's stop; else it ends on its own
        os::ChildExit exit;
        std::chrono::milliseconds ran_at_least;
    };
    const Case cases[] = {
        {"waits", true, {true, 9}, 200ms},
        {"exit:3", false, {false, 3}, 0ms},
        {"exit:0:300", false, {false, 0}, 300ms},
    };
    std::uint64_t earlier = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto began = std::chrono::system_clock::now();
        const Supervisor::LaunchAnswer answer = supervisor().handle_start(QUORVAN_TEST_CHILD, c.arg);
        ASSERT_EQ(answer.text, "");
        ASSERT_FALSE(answer.busy);
        if (c.stopped) {
            std::this_thread::sleep_for(c.ran_at_least);
            EXPECT_EQ(supervisor().handle_stop(), "");
        }
        const std::optional<ChildEnd> end = end_other_than(earlier);
        ASSERT_TRUE(end) << "no end within 5 s";
        EXPECT_NE(end->process_id, 0u);
        EXPECT_EQ(end->exit.by_signal, c.exit.by_signal);
        EXPECT_EQ(end->exit.code, c.exit.code);
        EXPECT_EQ(end->ended_by_service, c.stopped);
        EXPECT_GE(end->ran_for, c.ran_at_least);
        EXPECT_LT(end->ran_for, c.ran_at_least + 3s);
        EXPECT_GE(end->ended_at, began);
        EXPECT_LE(end->ended_at, std::chrono::system_clock::now());
        earlier = end->process_id;
    }
    // An end on its own is kept as it was: the next stop, which collects that child, changes nothing of it.
    EXPECT_EQ(supervisor().handle_stop(), "");
    EXPECT_EQ(supervisor().last_child_end()->process_id, earlier);
}

}  // namespace
}  // namespace quorvan
