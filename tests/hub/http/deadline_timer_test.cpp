#include "hub/http/deadline_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::clock_type;

// An I/O context run by a thread of its own, as the service's workers run theirs. Like the service's, it lives as
// long as the process: the deadline thread may still be returning from a post to it after the handler ran.
class Worker {
public:
    Worker() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    bool on_worker() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

Worker& shared_worker() {
    static Worker* const worker = new Worker;
    return *worker;
}

struct Completion {
    boost::system::error_code error;
    Clock::time_point at;
    bool on_worker = false;
};

std::future<Completion> wait_on(DeadlineTimer& timer, Worker& worker) {
    auto promise = std::make_shared<std::promise<Completion>>();
    timer.async_wait([promise, &worker](const boost::system::error_code& error) {
        promise->set_value({error, Clock::now(), worker.on_worker()});
    });
    return promise->get_future();
}

TEST(DeadlineTimer, AWaitEndsOnItsWorkerOnceItsTimeHasCome) {
    Worker& worker = shared_worker();
    DeadlineTimer timer(worker.executor());
    const Clock::time_point expiry = Clock::now() + 50ms;
    timer.expires_at(expiry);
    std::future<Completion> done = wait_on(timer, worker);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const Completion completion = done.get();
    EXPECT_FALSE(completion.error);
    EXPECT_GE(completion.at, expiry);
    EXPECT_TRUE(completion.on_worker);
}

TEST(DeadlineTimer, CancellingOrMovingAWaitEndsItAsAborted) {
    Worker& worker = shared_worker();
    DeadlineTimer timer(worker.executor());
    timer.expires_at(Clock::now() + 1h);
    std::future<Completion> cancelled = wait_on(timer, worker);
    timer.cancel();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancelled.get().error, boost::asio::error::operation_aborted);

    timer.expires_at(Clock::now() + 1h);
    std::future<Completion> moved = wait_on(timer, worker);
    timer.expires_at(Clock::now() + 10ms);
    ASSERT_EQ(moved.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(moved.get().error, boost::asio::error::operation_aborted);
    std::future<Completion> again = wait_on(timer, worker);
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(again.get().error);

    timer.cancel();  // with nothing pending: nothing to end
}

// The thread sleeps until the earliest wait; that wait may be cancelled or moved while it sleeps (run under
// AddressSanitizer, this reads nothing of the removed wait).
TEST(DeadlineTimer, TheWaitTheThreadSleepsOnMayGoAway) {
    Worker& worker = shared_worker();
    DeadlineTimer timer(worker.executor());
    for (int round = 0; round < 3; ++round) {
        timer.expires_at(Clock::now() + 1h);
        std::future<Completion> far = wait_on(timer, worker);
        std::this_thread::sleep_for(20ms);  // the thread is asleep until this wait's time
        timer.expires_at(Clock::now() + 5ms);
        std::future<Completion> near = wait_on(timer, worker);
        ASSERT_EQ(far.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(near.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(near.get().error);
    }
}

// Waits end in the order of their expiry whatever the order they were made in, and a later wait made first does not
// hold up an earlier one made after it.
TEST(DeadlineTimer, WaitsEndInTheOrderOfTheirExpiry) {
    Worker& worker = shared_worker();
    const Clock::time_point start = Clock::now();
    const std::vector<std::chrono::milliseconds> offsets = {300ms, 20ms, 150ms, 20ms, 80ms};
    std::vector<std::unique_ptr<DeadlineTimer>> timers;
    std::mutex mutex;
    std::vector<std::size_t> order;
    std::vector<std::promise<void>> ended(offsets.size());
    std::vector<std::future<void>> all_ended;
    for (auto& promise : ended) all_ended.push_back(promise.get_future());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        timers.push_back(std::make_unique<DeadlineTimer>(worker.executor()));
        timers.back()->expires_at(start + offsets[i]);
        timers.back()->async_wait([&, i](const boost::system::error_code&) {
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

}  // namespace
}  // namespace quorvan
