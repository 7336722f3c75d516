#pragma once

// The timer behind every connection's deadline: Asio's steady timer's interface, as far as ConnectionDeadline uses
// it, kept by one thread of the service's own instead of Asio's reactor. The reactor leaves its system timer armed
// for a wait that was cancelled, and from then on wakes every five minutes for as long as it runs; this thread sleeps
// until the earliest pending wait, and without one until it is woken, so that an idle service never wakes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvan {

class DeadlineTimer {
public:
    using clock_type = std::chrono::steady_clock;
    using executor_type = boost::asio::any_io_executor;

    // Handlers run on `executor`, as Asio's would.
    explicit DeadlineTimer(executor_type executor) : executor_(std::move(executor)) {}
    ~DeadlineTimer() { cancel(); }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Cancels a pending wait, then sets the time the next wait ends at.
    void expires_at(clock_type::time_point at);
    // Calls `handler(error)` on the executor once the time has come (no error), or when the wait is cancelled
    // (operation_aborted). At most one wait is pending.
    void async_wait(std::function<void(const boost::system::error_code&)> handler);
    // A pending wait ends with operation_aborted; one whose time has come already may still end without error.
    void cancel();

    // Starts the thread that keeps the timers, so that it exists before the first connection.
    static void start_thread();

private:
    friend class DeadlineThread;

    executor_type executor_;
    // All under the thread's lock. A pending wait is queued under expiry_, which changes only once it is removed.
    clock_type::time_point expiry_{};
    std::uint64_t order_ = 0;  // among waits of the same expiry; 0 when none is pending
    std::function<void(const boost::system::error_code&)> pending_;
};

}  // namespace quorvan
