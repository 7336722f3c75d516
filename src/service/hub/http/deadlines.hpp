#pragma once

// Every connection's deadline, kept by one thread of the service's own instead of Asio's reactor. The reactor leaves
// its system timer armed for a wait that was cancelled, and from then on wakes every five minutes for as long as it
// runs; this thread sleeps until the earliest deadline, and without one until a connection arms one, so an idle
// service never wakes.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvan {

using DeadlineClock = std::chrono::steady_clock;

// The pending waits of all connections, in the order they are due, and the thread that hands each due one to its
// connection. The clock is injectable: a test gives a manual one and hands out due waits itself (hand_out_due),
// without the thread.
class Deadlines {
public:
    using TimePoint = DeadlineClock::time_point;
    using Now = TimePoint (*)();

    explicit Deadlines(Now clock = &DeadlineClock::now) : now_(clock) {}
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // Starts the thread that hands out due waits; it runs until the process ends.
    void start_thread();
    TimePoint now() const { return now_(); }

    // One pending wait. `due` runs on the thread that hands it out, under the lock, so it must only post; it is
    // destroyed there after the lock is released.
    struct Wait {
        TimePoint at{};
        std::uint64_t order = 0;  // among waits due at the same time; 0 while not pending
        std::function<void()> due;
    };
    // Makes `wait` pending until `at`, replacing what it waited for before; the replaced callback is returned, so that
    // the caller destroys it outside the lock.
    std::function<void()> add(Wait& wait, TimePoint at, std::function<void()> due);
    // Withdraws a pending wait and returns its callback (empty when none was pending).
    std::function<void()> remove(Wait& wait);
    // Hands out every wait due at `now`; returns when the next one is due (TimePoint::max() when none is pending).
    TimePoint hand_out_due(TimePoint now);

private:
    std::function<void()> remove_locked(Wait& wait);
    // Runs the due callbacks and moves them to `handed_out`, for the caller to destroy once the lock is released.
    TimePoint hand_out_due_locked(TimePoint now, std::vector<std::function<void()>>& handed_out);
    [[noreturn]] void run();

    const Now now_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::map<std::pair<TimePoint, std::uint64_t>, Wait*> pending_;
    std::uint64_t last_order_ = 0;
};

// A connection's deadline, used on the connection's worker alone. Moving it later is one clock read and one store:
// the wait only wakes when the time it was armed for has passed, and then re-arms or expires. Moving it earlier than
// the wait re-arms at once. The wait sleeps at most `longest_sleep` at a time, so that a connection that alternates
// between a head's time and a longer idle time never re-arms.
class ConnectionDeadline {
public:
    using Duration = DeadlineClock::duration;

    ConnectionDeadline(Deadlines& deadlines, boost::asio::any_io_executor executor, Duration longest_sleep)
        : deadlines_(deadlines), executor_(std::move(executor)), longest_sleep_(longest_sleep) {}
    ~ConnectionDeadline() { stop(); }
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    void expire_after(Duration duration);
    void expire_at(Deadlines::TimePoint at);
    // No deadline until the next expire_after.
    void suspend() { deadline_ = Deadlines::TimePoint::max(); }
    // Calls `on_expired` on the worker once the deadline passes, unless stop() came first; `owner` keeps the
    // connection alive until then.
    void watch(std::shared_ptr<void> owner, std::function<void()> on_expired);
    // From its return, `on_expired` will not run and the owner is released.
    void stop();

private:
    void arm();
    void woken(std::uint64_t arming);
    // Destroys a withdrawn callback later on the worker: it may hold the last reference to the connection.
    void discard(std::function<void()> callback);

    Deadlines& deadlines_;
    boost::asio::any_io_executor executor_;
    const Duration longest_sleep_;
    Deadlines::TimePoint deadline_{};
    Deadlines::TimePoint armed_for_ = Deadlines::TimePoint::max();
    Deadlines::Wait wait_;
    std::uint64_t arming_ = 0;  // a wake of an earlier arming finds it changed and does nothing
    std::shared_ptr<void> owner_;
    std::function<void()> on_expired_;
};

}  // namespace quorvan
