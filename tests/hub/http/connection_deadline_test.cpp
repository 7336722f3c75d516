#include "hub/http/connection_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvan {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test says so.
struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return current; }
    static inline time_point current{};
};

class ManualTimer;

// What a deadline's timer is made from: the test reaches the timer through it.
struct ManualTimers {
    ManualTimer* made = nullptr;
};

// A timer with Asio's semantics whose waits complete only when `run` is called: a wait that was replaced or
// cancelled completes with operation_aborted, one whose time has come completes without error.
class ManualTimer {
public:
    using clock_type = ManualClock;
    using executor_type = ManualTimers*;

    explicit ManualTimer(ManualTimers* timers) { timers->made = this; }

    void expires_at(ManualClock::time_point at) {
        abort_pending();
        expiry_ = at;
        ++arms_;
    }
    template <class Handler>
    void async_wait(Handler handler) {
        pending_ = std::move(handler);
    }
    void cancel() { abort_pending(); }

    // Completes what is due, as an I/O thread would.
    void run() {
        for (auto& aborted : std::exchange(aborted_, {})) aborted(boost::asio::error::operation_aborted);
        if (pending_ && ManualClock::now() >= expiry_) std::exchange(pending_, {})(boost::system::error_code());
    }

    ManualClock::time_point expiry() const { return expiry_; }
    int arms() const { return arms_; }

private:
    void abort_pending() {
        if (pending_) aborted_.push_back(std::exchange(pending_, {}));
    }

    std::function<void(const boost::system::error_code&)> pending_;
    std::vector<std::function<void(const boost::system::error_code&)>> aborted_;
    ManualClock::time_point expiry_{};
    int arms_ = 0;
};

// A deadline watched as a connection watches it, on a clock the test moves; counts its expiries.
class Deadline : public ::testing::Test {
protected:
    void watch(ManualClock::duration first, ManualClock::duration longest_sleep = 1h) {
        deadline_.emplace(&timers_, longest_sleep);
        deadline_->expire_after(first);
        deadline_->watch(owner_, [this] { ++expiries_; });
    }
    // Time passes and the timer's due completions run.
    void pass(ManualClock::duration duration) {
        ManualClock::current += duration;
        timer().run();
    }

    BasicConnectionDeadline<ManualTimer>& deadline() { return *deadline_; }
    ManualTimer& timer() { return *timers_.made; }
    long owner_references() const { return owner_.use_count(); }

    int expiries_ = 0;

private:
    ManualTimers timers_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::optional<BasicConnectionDeadline<ManualTimer>> deadline_;
};

TEST_F(Deadline, ExpiresOnceWhenItsTimeHasPassedAndReleasesTheConnection) {
    watch(50ms);
    pass(49ms);
    EXPECT_EQ(expiries_, 0);
    EXPECT_GT(owner_references(), 1) << "the watch keeps the connection";
    pass(1ms);
    EXPECT_EQ(expiries_, 1);
    EXPECT_EQ(owner_references(), 1);
    pass(1h);
    EXPECT_EQ(expiries_, 1);
}

// Each request moves the deadline on: one store, no re-arm; the timer that wakes early sleeps again.
TEST_F(Deadline, MovingTheDeadlineOnPostponesTheExpiryWithoutReArming) {
    watch(200ms);
    for (int request = 0; request < 10; ++request) {
        pass(150ms);
        const int arms = timer().arms();
        deadline().expire_after(200ms);
        EXPECT_EQ(timer().arms(), arms) << "moving it later is one store";
    }
    EXPECT_EQ(expiries_, 0);
    pass(199ms);
    EXPECT_EQ(expiries_, 0);
    pass(1ms);
    EXPECT_EQ(expiries_, 1);
}

// A connection owes its first head sooner than the idle time it was given: the earlier deadline holds.
TEST_F(Deadline, MovingTheDeadlineEarlierReArmsAtOnce) {
    watch(10s);
    deadline().expire_after(50ms);
    EXPECT_EQ(timer().expiry(), ManualClock::now() + 50ms);
    pass(50ms);
    EXPECT_EQ(expiries_, 1);
    EXPECT_EQ(owner_references(), 1);
}

// A timer that sleeps at most a short while catches an earlier deadline on its next wake, without a re-arm.
TEST_F(Deadline, ATimerThatSleepsBrieflyCatchesAnEarlierDeadlineOnItsNextWake) {
    watch(10s, 100ms);
    const int arms = timer().arms();
    deadline().expire_after(150ms);
    EXPECT_EQ(timer().arms(), arms);
    pass(100ms);
    EXPECT_EQ(expiries_, 0);
    EXPECT_EQ(timer().expiry(), ManualClock::now() + 50ms);
    pass(50ms);
    EXPECT_EQ(expiries_, 1);
}

// While the service works on an answer the client is not late; the next deadline counts from when it is set.
TEST_F(Deadline, ASuspendedDeadlineNeverExpiresUntilItIsSetAgain) {
    watch(50ms, 1s);
    deadline().suspend();
    pass(1h);
    pass(1h);
    EXPECT_EQ(expiries_, 0);
    deadline().expire_after(2s);
    pass(1s);
    EXPECT_EQ(expiries_, 0);
    pass(1s);
    EXPECT_EQ(expiries_, 1);
}

TEST_F(Deadline, StopPreventsTheExpiryAndReleasesTheConnection) {
    watch(10s);
    deadline().stop();
    pass(1h);
    EXPECT_EQ(expiries_, 0);
    EXPECT_EQ(owner_references(), 1);
    deadline().expire_after(1ms);
    pass(1h);
    EXPECT_EQ(expiries_, 0) << "a stopped deadline is not armed again";
}

}  // namespace
}  // namespace quorvan
