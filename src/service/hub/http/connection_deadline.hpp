#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "hub/http/deadline_timer.hpp"

namespace quorvan {

// A connection's deadline. Moving it later is one atomic store, so a request pays a clock read and nothing else;
// the timer only wakes when the time it was armed for has passed, and then re-arms or expires. Moving it earlier
// than the timer is armed for re-arms the timer at once.
//
// The timer's handler runs beside the connection's own handlers. It therefore only ever calls `on_expired`, which
// must do no more than hand the expiry to the connection (post it), and the lock here keeps that from overlapping
// the connection's `stop`.
//
// `Timer` is DeadlineTimer for connections; the tests give a timer of their own whose clock they move by hand.
// It needs: a constructor from its executor_type, clock_type, expires_at (which cancels a pending wait), async_wait
// and cancel, with Asio's meaning.
template <class Timer>
class BasicConnectionDeadline {
public:
    using Clock = typename Timer::clock_type;

    // The timer sleeps at most `longest_sleep` at a time, so that moving the deadline earlier, but to no less
    // than `longest_sleep` from now, never has to re-arm it: a connection that alternates between a head's time
    // and an idle time pays only the atomic store.
    BasicConnectionDeadline(const typename Timer::executor_type& executor, typename Clock::duration longest_sleep)
        : timer_(executor), longest_sleep_(longest_sleep) {}

    void expire_after(typename Clock::duration duration) {
        const typename Clock::rep at = (Clock::now() + duration).time_since_epoch().count();
        deadline_.store(at, std::memory_order_relaxed);
        if (at >= armed_for_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        if (owner_ && !stopped_) arm();
    }

    // No deadline until the next `expire_after`.
    void suspend() { deadline_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed); }

    // Calls `on_expired` once the deadline passes, unless `stop` came first. `owner` keeps the connection alive
    // until then.
    void watch(std::shared_ptr<void> owner, std::function<void()> on_expired) {
        std::lock_guard lock(mutex_);
        owner_ = std::move(owner);
        on_expired_ = std::move(on_expired);
        arm();
    }

    // After it returns, `on_expired` neither runs nor will run, and the owner is released: the socket may be
    // closed or handed on.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        owner_.reset();
        timer_.cancel();
    }

private:
    typename Clock::time_point deadline() const {
        return typename Clock::time_point(typename Clock::duration(deadline_.load(std::memory_order_relaxed)));
    }

    // Under the lock. Setting the expiry cancels a wait already pending; its handler then does nothing.
    void arm() {
        const typename Clock::time_point at = std::min(deadline(), Clock::now() + longest_sleep_);
        armed_for_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        timer_.expires_at(at);
        timer_.async_wait([this, owner = owner_](const boost::system::error_code& error) {
            if (error) return;
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            if (Clock::now() >= deadline()) {
                owner_.reset();
                return on_expired_();
            }
            arm();
        });
    }

    Timer timer_;
    const typename Clock::duration longest_sleep_;
    std::atomic<typename Clock::rep> deadline_{0};
    std::atomic<typename Clock::rep> armed_for_{Clock::time_point::max().time_since_epoch().count()};
    std::mutex mutex_;
    std::shared_ptr<void> owner_;
    std::function<void()> on_expired_;
    bool stopped_ = false;
};

using ConnectionDeadline = BasicConnectionDeadline<DeadlineTimer>;

}  // namespace quorvan
