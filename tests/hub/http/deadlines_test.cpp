#include "hub/http/deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

using namespace std::chrono_literals;
using TimePoint = Deadlines::TimePoint;

// Time moves only when a test says so.
TimePoint manual_time{};
TimePoint manual_now() { return manual_time; }

// A connection's deadline on a manual clock, its wakes handed out and run on the test's thread as the deadline
// thread and the worker would; counts its expiries.
class ConnectionDeadlineTest : public ::testing::Test {
protected:
    void watch(ConnectionDeadline::Duration first, ConnectionDeadline::Duration longest_sleep = 1h) {
        deadline_.emplace(deadlines_, worker_.get_executor(), longest_sleep);
        deadline_->expire_after(first);
        deadline_->watch(owner_, [this] { ++expiries_; });
    }
    // Time passes; the due waits are handed out and the worker runs what reached it.
    void pass(ConnectionDeadline::Duration duration) {
        manual_time += duration;
        deadlines_.hand_out_due(manual_time);
        worker_.restart();
        worker_.poll();
    }
    // When the deadline's wait is due next (max when it waits for nothing).
    TimePoint armed_for() { return deadlines_.hand_out_due(manual_time); }

    ConnectionDeadline& deadline() { return *deadline_; }
    long owner_references() const { return owner_.use_count(); }

    int expiries_ = 0;

private:
    boost::asio::io_context worker_{1};
    Deadlines deadlines_{&manual_now};
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    std::optional<ConnectionDeadline> deadline_;
};

TEST_F(ConnectionDeadlineTest, ExpiresOnceWhenItsTimeHasPassedAndReleasesTheConnection) {
    watch(100ms);
    pass(99ms);
    EXPECT_EQ(expiries_, 0);
    EXPECT_GT(owner_references(), 1) << "the watch keeps the connection";
    pass(1ms);
    EXPECT_EQ(expiries_, 1);
    EXPECT_EQ(owner_references(), 1);
    pass(1h);
    EXPECT_EQ(expiries_, 1);
}

// Each request moves the deadline on: one store, no re-arm; the wait that wakes early sleeps again.
TEST_F(ConnectionDeadlineTest, MovingTheDeadlineOnPostponesTheExpiryWithoutReArming) {
    watch(200ms);
    for (int request = 0; request < 10; ++request) {
        pass(150ms);
        const TimePoint armed = armed_for();
        deadline().expire_after(200ms);
        EXPECT_EQ(armed_for(), armed) << "moving it later is one store";
    }
    EXPECT_EQ(expiries_, 0);
    pass(199ms);
    EXPECT_EQ(expiries_, 0);
    pass(1ms);
    EXPECT_EQ(expiries_, 1);
}

TEST_F(ConnectionDeadlineTest, MovingTheDeadlineEarlierReArmsAtOnce) {
    watch(1h);
    deadline().expire_after(50ms);
    EXPECT_EQ(armed_for(), manual_time + 50ms);
    pass(50ms);
    EXPECT_EQ(expiries_, 1);
    EXPECT_EQ(owner_references(), 1);
}

TEST_F(ConnectionDeadlineTest, AWaitThatSleepsBrieflyCatchesAnEarlierDeadlineOnItsNextWake) {
    watch(1h, 100ms);
    const TimePoint armed = armed_for();
    deadline().expire_after(150ms);  // earlier than the deadline, later than the wait: no re-arm
    EXPECT_EQ(armed_for(), armed);
    pass(100ms);
    EXPECT_EQ(expiries_, 0);
    EXPECT_EQ(armed_for(), manual_time + 50ms);
    pass(50ms);
    EXPECT_EQ(expiries_, 1);
}

TEST_F(ConnectionDeadlineTest, ASuspendedDeadlineNeverExpiresUntilItIsSetAgain) {
    watch(100ms, 1h);
    deadline().suspend();
    pass(2h);
    EXPECT_EQ(expiries_, 0);
    deadline().expire_after(10ms);
    pass(9ms);
    EXPECT_EQ(expiries_, 0);
    pass(1ms);
    EXPECT_EQ(expiries_, 1);
}

TEST_F(ConnectionDeadlineTest, StopPreventsTheExpiryAndReleasesTheConnection) {
    watch(100ms);
    deadline().stop();
    pass(1h);
    EXPECT_EQ(expiries_, 0);
    EXPECT_EQ(owner_references(), 1);
    deadline().expire_after(10ms);
    pass(1h);
    EXPECT_EQ(expiries_, 0) << "a stopped deadline is not armed again";
    EXPECT_EQ(armed_for(), TimePoint::max());
}

// The deadline thread on the real clock. It may still be returning from a hand-out after the test's wait ended, so
// the Deadlines of these tests live as long as the process, as the hub's does.
Deadlines& running_deadlines() {
    static Deadlines* const deadlines = [] {
        auto* made = new Deadlines;
        made->start_thread();
        return made;
    }();
    return *deadlines;
}

TEST(DeadlineThread, HandsOutAWaitOnceItsTimeHasCome) {
    Deadlines& deadlines = running_deadlines();
    Deadlines::Wait wait;
    std::promise<TimePoint> handed_out;
    const TimePoint due = DeadlineClock::now() + 50ms;
    deadlines.add(wait, due, [&] { handed_out.set_value(DeadlineClock::now()); });
    std::future<TimePoint> at = handed_out.get_future();
    ASSERT_EQ(at.wait_for(10s), std::future_status::ready);
    EXPECT_GE(at.get(), due);
    EXPECT_FALSE(deadlines.remove(wait)) << "a handed-out wait is no longer pending";
}

// The thread sleeps until the earliest wait; that wait may be removed or moved while it sleeps (run under
// AddressSanitizer, this reads nothing of the removed wait).
TEST(DeadlineThread, TheWaitTheThreadSleepsOnMayGoAway) {
    Deadlines& deadlines = running_deadlines();
    for (int round = 0; round < 3; ++round) {
        auto wait = std::make_unique<Deadlines::Wait>();
        EXPECT_FALSE(deadlines.add(*wait, DeadlineClock::now() + 1h, [] {}));
        std::this_thread::sleep_for(20ms);  // the thread is asleep until this wait's time
        EXPECT_TRUE(deadlines.remove(*wait)) << "the removed wait's callback goes back to its owner";
        wait.reset();
        Deadlines::Wait near;
        std::promise<void> handed_out;
        deadlines.add(near, DeadlineClock::now() + 5ms, [&] { handed_out.set_value(); });
        ASSERT_EQ(handed_out.get_future().wait_for(10s), std::future_status::ready);
    }
}

// Waits are handed out in the order they are due whatever the order they were made in, and a later wait made first
// does not hold up an earlier one made after it.
TEST(DeadlineThread, HandsOutWaitsInTheOrderTheyAreDue) {
    Deadlines& deadlines = running_deadlines();
    const TimePoint start = DeadlineClock::now();
    const std::vector<std::chrono::milliseconds> offsets = {300ms, 20ms, 150ms, 20ms, 80ms};
    std::vector<Deadlines::Wait> waits(offsets.size());
    std::mutex mutex;
    std::vector<std::size_t> order;
    std::vector<std::promise<void>> ended(offsets.size());
    std::vector<std::future<void>> all_ended;
    for (auto& promise : ended) all_ended.push_back(promise.get_future());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        deadlines.add(waits[i], start + offsets[i], [&, i] {
            {
                const std::lock_guard lock(mutex);
                order.push_back(i);
            }
            ended[i].set_value();  // last: the test may end as soon as it is set
        });
    }
    for (auto& one_ended : all_ended) ASSERT_EQ(one_ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 4, 2, 0}));
}

// A handed-out callback may hold what withdraws a wait as it goes (a connection holds its own deadline), so it is
// destroyed once the lock is released, by hand_out_due and by the deadline thread alike. What each case makes is
// kept to the end of the process: under the lock the withdrawal would wait on itself for good.
TEST(DeadlineThread, AHandedOutCallbackMayWithdrawAWaitAsItGoes) {
    struct Kept {
        explicit Kept(Deadlines::Now clock) : deadlines(clock) {}
        Deadlines deadlines;
        Deadlines::Wait other;
        Deadlines::Wait wait;
    };
    static std::vector<Kept*>* const kept = new std::vector<Kept*>;
    for (const bool on_the_thread : {false, true}) {
        SCOPED_TRACE(on_the_thread ? "the deadline thread" : "hand_out_due");
        Kept* const made = kept->emplace_back(new Kept(on_the_thread ? &DeadlineClock::now : &manual_now));
        const TimePoint now = on_the_thread ? DeadlineClock::now() : manual_time;
        made->deadlines.add(made->other, now + 1h, [] {});
        const auto withdrawn = std::make_shared<std::promise<void>>();
        // The wait's callback holds the only reference.
        std::shared_ptr<void> withdraws_other(nullptr, [made, withdrawn](void*) {
            made->deadlines.remove(made->other);
            withdrawn->set_value();
        });
        made->deadlines.add(made->wait, now, [withdraws = std::move(withdraws_other)] {});
        if (on_the_thread)
            made->deadlines.start_thread();
        else
            std::thread([made] { made->deadlines.hand_out_due(manual_time); }).detach();
        EXPECT_EQ(withdrawn->get_future().wait_for(10s), std::future_status::ready)
            << "the callback went under the deadlines' lock";
    }
}

}  // namespace
}  // namespace quorvan
