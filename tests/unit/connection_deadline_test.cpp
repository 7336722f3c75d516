#include "connection_deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace quorvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline watched on its own I/O thread, as connections are; records when (and how often) it expired.
class WatchedDeadline {
public:
    explicit WatchedDeadline(Clock::duration first, Clock::duration longest_sleep = 1h)
        : deadline_(context_.get_executor(), longest_sleep) {
        deadline_.expire_after(first);
        deadline_.watch(owner_, [this] {
            expired_at_ = Clock::now();
            ++expiries_;
        });
        thread_ = std::thread([this] { context_.run(); });
    }
    ~WatchedDeadline() {
        deadline_.stop();
        if (thread_.joinable()) thread_.join();
    }

    ConnectionDeadline& deadline() { return deadline_; }
    // Moves the deadline from a handler of its I/O context, as connections do: the context has work throughout,
    // so it cannot run dry between the old wait's cancellation and the new wait.
    void expire_after_from_handler(Clock::duration duration) {
        boost::asio::post(context_, [this, duration] { deadline_.expire_after(duration); });
    }
    // The I/O thread has nothing left to do: the timer has expired or was stopped, and holds nothing.
    void wait_until_idle() { thread_.join(); }
    int expiries() const { return expiries_; }
    Clock::time_point expired_at() const { return expired_at_; }
    long owner_references() const { return owner_.use_count(); }

    const Clock::time_point began = Clock::now();

private:
    boost::asio::io_context context_;
    ConnectionDeadline deadline_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::atomic<int> expiries_{0};
    Clock::time_point expired_at_{};
    std::thread thread_;
};

TEST(ConnectionDeadline, ExpiresOnceWhenItsTimeHasPassedAndReleasesTheConnection) {
    WatchedDeadline watched(50ms);
    watched.wait_until_idle();
    EXPECT_EQ(watched.expiries(), 1);
    EXPECT_GE(watched.expired_at() - watched.began, 50ms);
    EXPECT_EQ(watched.owner_references(), 1);
}

TEST(ConnectionDeadline, MovingTheDeadlineOnPostponesTheExpiry) {
    // Deadlines long next to the pauses between requests, so that a busy machine cannot make the test wrong.
    WatchedDeadline watched(200ms);
    // Traffic that keeps the connection busy: each request moves the deadline on.
    const Clock::time_point busy_until = watched.began + 600ms;
    while (Clock::now() < busy_until) {
        watched.deadline().expire_after(200ms);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(watched.expiries(), 0);
    watched.wait_until_idle();
    EXPECT_EQ(watched.expiries(), 1);
    EXPECT_GE(watched.expired_at() - busy_until, 150ms);
}

// A connection owes its first head sooner than the idle time it was given: the earlier deadline holds.
TEST(ConnectionDeadline, MovingTheDeadlineEarlierExpiresAtTheEarlierTime) {
    WatchedDeadline watched(10s);
    watched.expire_after_from_handler(50ms);
    watched.wait_until_idle();
    EXPECT_EQ(watched.expiries(), 1);
    EXPECT_LT(Clock::now() - watched.began, 5s);
    EXPECT_EQ(watched.owner_references(), 1);
}

// A timer that sleeps at most a short while catches an earlier deadline on its next wake, without a re-arm; the
// move comes from another thread here, which a re-arm could not take.
TEST(ConnectionDeadline, ATimerThatSleepsBrieflyCatchesAnEarlierDeadline) {
    WatchedDeadline watched(10s, 100ms);
    watched.deadline().expire_after(150ms);
    watched.wait_until_idle();
    EXPECT_EQ(watched.expiries(), 1);
    EXPECT_LT(Clock::now() - watched.began, 5s);
}

TEST(ConnectionDeadline, StopPreventsTheExpiryAndReleasesTheConnection) {
    WatchedDeadline watched(10s);
    watched.deadline().stop();
    watched.wait_until_idle();  // the stopped timer leaves the I/O thread no work, long before the deadline
    EXPECT_EQ(watched.expiries(), 0);
    EXPECT_LT(Clock::now() - watched.began, 5s);
    EXPECT_EQ(watched.owner_references(), 1);
}

}  // namespace
}  // namespace quorvan
