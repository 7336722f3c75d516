/*
 * Completes the waits of all deadline timers from one detached thread. A wait sits in a map sorted
 * by expiry, and the thread sleeps until the first entry is due. Expiry and cancellation both take
 * the entry out under the one mutex, so only one of them gets the handler, which is then posted to
 * the timer's executor with the lock released.
 */
#include "hub/http/deadline_timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorvan {

// Pending waits in the order of their expiry, and the one thread that completes them.
class DeadlineThread {
public:
    static DeadlineThread& instance() {
        // Never destroyed: connections may still cancel their timers while the process exits.
        static DeadlineThread* const thread = new DeadlineThread;
        return *thread;
    }

    void add(DeadlineTimer& timer, std::function<void(const boost::system::error_code&)> handler) {
        std::unique_lock lock(mutex_);
        remove_locked(timer);
        timer.pending_ = std::move(handler);
        // Counting starts at 1, which leaves 0 to mean that nothing is pending. The number also
        // keeps timers with equal expiries apart as map keys.
        timer.order_ = ++last_order_;
        const auto at = waiting_.emplace(Key{timer.expiry_, timer.order_}, &timer).first;
        // Only a new first entry shortens the sleep: with the thread due to wake at 10 s, a wait
        // for 12 s needs no signal, one for 7 s does.
        if (at == waiting_.begin()) woken_.notify_one();
    }

    // Ends a pending wait with operation_aborted; then, when given, sets the timer's next expiry.
    void cancel(DeadlineTimer& timer, std::optional<DeadlineTimer::clock_type::time_point> next_expiry = {}) {
        std::unique_lock lock(mutex_);
        const bool was_pending = timer.order_ != 0;
        remove_locked(timer);
        // Must follow the removal, which finds the entry by the old expiry.
        if (next_expiry) timer.expiry_ = *next_expiry;
        if (!was_pending) return;
        auto handler = std::exchange(timer.pending_, {});
        auto executor = timer.executor_;
        lock.unlock();
        boost::asio::post(executor, [handler = std::move(handler)] { handler(boost::asio::error::operation_aborted); });
    }

private:
    using Key = std::pair<DeadlineTimer::clock_type::time_point, std::uint64_t>;

    DeadlineThread() {
        std::thread([this] { run(); }).detach();
    }

    void remove_locked(DeadlineTimer& timer) {
        if (timer.order_ == 0) return;
        waiting_.erase(Key{timer.expiry_, timer.order_});
        timer.order_ = 0;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (waiting_.empty()) {
                woken_.wait(lock);
                continue;
            }
            const auto earliest = waiting_.begin();
            // A copy: while the thread waits, the earliest entry may be removed.
            const DeadlineTimer::clock_type::time_point due = earliest->first.first;
            if (DeadlineTimer::clock_type::now() < due) {
                woken_.wait_until(lock, due);
                // The wait may have ended early, for an earlier entry or spuriously, so the first
                // entry is looked up afresh.
                continue;
            }
            DeadlineTimer& timer = *earliest->second;
            waiting_.erase(earliest);
            timer.order_ = 0;
            auto handler = std::exchange(timer.pending_, {});
            // Copied under the lock: with order_ at 0, a cancel from the timer's destructor
            // returns at once, and the timer may be gone after the unlock.
            auto executor = timer.executor_;
            lock.unlock();
            boost::asio::post(executor, [handler = std::move(handler)] { handler(boost::system::error_code()); });
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    std::map<Key, DeadlineTimer*> waiting_;
    std::uint64_t last_order_ = 0;
};

void DeadlineTimer::expires_at(clock_type::time_point at) { DeadlineThread::instance().cancel(*this, at); }

void DeadlineTimer::async_wait(std::function<void(const boost::system::error_code&)> handler) {
    DeadlineThread::instance().add(*this, std::move(handler));
}

void DeadlineTimer::cancel() { DeadlineThread::instance().cancel(*this); }

void DeadlineTimer::start_thread() { DeadlineThread::instance(); }

}  // namespace quorvan
