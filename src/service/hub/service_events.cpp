#include "hub/service_events.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "hub/fatal_error.hpp"
#include "hub/http/limits.hpp"

namespace quorvan {

EventRateLimiter::EventRateLimiter(std::uint64_t burst, std::uint64_t per_second, Clock::time_point now)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / per_second),
      capacity_(interval_ * burst),
      credit_(capacity_),
      last_(now) {}

void EventRateLimiter::refill(Clock::time_point now) {
    // A clock read on another thread may lag the last one; time never runs backwards for the bucket.
    if (now > last_) {
        credit_ = std::min(capacity_, credit_ + (now - last_));
        last_ = now;
    }
}

EventRateLimiter::Admission EventRateLimiter::admit(Clock::time_point now) {
    refill(now);
    if (credit_ < interval_) {
        ++suppressed_;
        return {};
    }
    credit_ -= interval_;
    return {true, std::exchange(suppressed_, 0)};
}

std::uint64_t EventRateLimiter::take_suppressed(Clock::time_point now) {
    refill(now);
    if (suppressed_ == 0 || credit_ < interval_) return 0;
    credit_ -= interval_;
    return std::exchange(suppressed_, 0);
}

EventRateLimiter::Clock::time_point EventRateLimiter::next_token_at() const {
    return credit_ >= interval_ ? last_ : last_ + (interval_ - credit_);
}

namespace {

ServiceEvent suppressed_event(std::uint64_t count) {
    ServiceEvent event;
    event.kind = EventKind::events_suppressed;
    event.count = count;
    return event;
}

// One thread writes the queued events in order; a request only appends to the queue.
class EventWriter {
public:
    void submit(ServiceEvent event, bool rate_limited) {
        {
            std::lock_guard lock(mutex_);
            if (rate_limited) {
                const EventRateLimiter::Admission admission = limiter_.admit(EventRateLimiter::Clock::now());
                // The writer learns of the count too: it reports it once a token allows.
                if (!admission.write) {
                    if (limiter_.suppressed() == 1) wake_.notify_one();
                    return;
                }
                // Reported before the event that resumes writing; with no room, the count waits for the next one.
                if (admission.suppressed != 0 && !enqueue(suppressed_event(admission.suppressed)))
                    limiter_.count_suppressed(admission.suppressed);
            }
            if (!enqueue(std::move(event))) {
                limiter_.count_suppressed(1);
                return;
            }
        }
        wake_.notify_one();
    }

    void start() {
        std::call_once(started_, [this] {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::exception& e) {
                fatal_error(std::string("fatal error: cannot start the event writer: ") + e.what());
            }
        });
    }

private:
    // Returns whether the event was queued; the queue holds at most queue_capacity events.
    bool enqueue(ServiceEvent event) {
        if (queue_.size() >= EventLimits::queue_capacity) return false;
        queue_.push_back(std::move(event));
        return true;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                const ServiceEvent event = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                os::write_event(event);
                lock.lock();
                continue;
            }
            if (limiter_.suppressed() == 0) {
                wake_.wait(lock);
                continue;
            }
            // A burst that ended: its count is written as soon as a token allows, not only with the next event.
            const auto now = EventRateLimiter::Clock::now();
            if (const std::uint64_t count = limiter_.take_suppressed(now)) {
                queue_.push_back(suppressed_event(count));
                continue;
            }
            wake_.wait_until(lock, limiter_.next_token_at());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ServiceEvent> queue_;
    EventRateLimiter limiter_{EventLimits::burst, EventLimits::events_per_second, EventRateLimiter::Clock::now()};
    std::once_flag started_;
};

EventWriter& event_writer() {
    // Never destroyed: its thread runs until the process ends.
    static EventWriter* const instance = new EventWriter;
    return *instance;
}

}  // namespace

ServiceEvent endpoint_event(EventKind kind) {
    ServiceEvent event;
    event.kind = kind;
    event.address = std::string(ControlEndpoint::address) + ":" + std::to_string(ControlEndpoint::port);
    return event;
}

void record_event_now(const ServiceEvent& event) { os::write_event(event); }

void record_launch_event(ServiceEvent event) {
    EventWriter& writer = event_writer();
    writer.start();
    writer.submit(std::move(event), false);
}

void record_client_event(ServiceEvent event) {
    EventWriter& writer = event_writer();
    writer.start();
    writer.submit(std::move(event), true);
}

void start_event_writer() { event_writer().start(); }

}  // namespace quorvan
