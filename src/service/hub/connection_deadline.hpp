#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace quorvan {

// A connection's deadline. Moving it is one atomic store, so a request pays a clock read and nothing else; the
// timer only wakes when the deadline it was armed for has passed, and then re-arms or expires.
//
// The timer's handler runs beside the connection's own handlers. It therefore only ever calls `on_expired`, which must
// do no more than hand the expiry to the connection (post it), and the lock here keeps that from overlapping the
// connection's `stop`.
class ConnectionDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void expire_after(Clock::duration duration) {
        deadline_.store((Clock::now() + duration).time_since_epoch().count(), std::memory_order_relaxed);
    }

    // No deadline until the next `expire_after`.
    void suspend() { deadline_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed); }

    // Calls `on_expired` once the deadline passes, unless `stop` came first. `owner` keeps the connection alive.
    template <class OnExpired>
    void watch(std::shared_ptr<void> owner, OnExpired on_expired) {
        std::lock_guard lock(mutex_);
        arm(std::move(owner), std::move(on_expired));
    }

    // After it returns, `on_expired` neither runs nor will run: the socket may be closed or handed on.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        timer_.cancel();
    }

private:
    Clock::time_point deadline() const {
        return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
    }

    template <class OnExpired>
    void arm(std::shared_ptr<void> owner, OnExpired on_expired) {
        timer_.expires_at(deadline());
        timer_.async_wait([this, owner = std::move(owner), on_expired](const boost::system::error_code& error) {
            if (error) return;
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            if (Clock::now() >= deadline()) return on_expired();
            arm(owner, on_expired);
        });
    }

    boost::asio::steady_timer timer_;
    std::atomic<Clock::rep> deadline_{0};
    std::mutex mutex_;
    bool stopped_ = false;
};

}  // namespace quorvan
