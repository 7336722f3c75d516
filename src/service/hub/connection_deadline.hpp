#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace quorvan {

// A connection's deadline. Moving it is a plain store, so the per-request cost is a clock read; the timer
// only wakes when the earliest deadline it was armed for has passed, and then re-arms or expires.
class ConnectionDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void expire_after(Clock::duration duration) { deadline_ = Clock::now() + duration; }

    // Calls `on_expired` once the deadline passes, unless `stop` came first. `owner` keeps the connection alive.
    template <class OnExpired>
    void watch(std::shared_ptr<void> owner, OnExpired on_expired) {
        timer_.expires_at(deadline_);
        timer_.async_wait([this, owner = std::move(owner), on_expired](const boost::system::error_code& error) {
            if (error || stopped_) return;
            if (Clock::now() >= deadline_) return on_expired();
            watch(owner, on_expired);
        });
    }

    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_{};
    bool stopped_ = false;
};

}  // namespace quorvan
