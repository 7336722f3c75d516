#include "hub/service_events.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

}  // namespace

// One thread writes the queued events in order; a request only appends to the queue.
class ServiceEvents::Writer {
public:
    // Returns the event's place in the order of writing, or 0 when it was not queued.
    std::uint64_t submit(ServiceEvent event, bool rate_limited, bool even_when_full = false) {
        std::uint64_t place = 0;
        {
            std::lock_guard lock(mutex_);
            if (rate_limited) {
                const EventRateLimiter::Admission admission = limiter_.admit(EventRateLimiter::Clock::now());
                // The writer learns of the count too: it reports it once a token allows.
                if (!admission.write) {
                    if (limiter_.suppressed() == 1) wake_.notify_one();
                    return 0;
                }
                // Reported before the event that resumes writing; with no room, the count waits for the next one.
                if (admission.suppressed != 0 && !enqueue(suppressed_event(admission.suppressed)))
                    limiter_.count_suppressed(admission.suppressed);
            }
            if (!enqueue(std::move(event), even_when_full)) {
                limiter_.count_suppressed(1);
                return 0;
            }
            place = queued_;
        }
        wake_.notify_one();
        return place;
    }

    // Waits until the writer is done with the event at `place` (written or counted), or `patience` has passed.
    void wait_handled(std::uint64_t place, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        handled_event_.wait_for(lock, patience, [&] { return handled_ >= place; });
    }

    void start() {
        std::thread([this] { run(); }).detach();
    }

private:
    // Returns whether the event was queued; the queue holds at most queue_capacity events.
    bool enqueue(ServiceEvent event, bool even_when_full = false) {
        if (queue_.size() >= EventLimits::queue_capacity && !even_when_full) return false;
        queue_.push_back(std::move(event));
        ++queued_;
        return true;
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                const ServiceEvent event = std::move(queue_.front());
                const bool retried_count = retrying_count_;
                queue_.pop_front();
                retrying_count_ = false;
                lock.unlock();
                const bool written = !os::write_event(event);
                lock.lock();
                ++handled_;
                if (written) {
                    retry_delay_ = EventLimits::first_retry;
                    retry_at_ = {};
                } else {
                    // Counted like a refusal of the bucket; a count that was itself not written is kept whole.
                    limiter_.count_suppressed(event.kind == EventKind::events_suppressed ? event.count : 1);
                    // Only the writer's own offers back off: new events keep the next offer close.
                    if (retried_count) retry_delay_ *= 2;
                    retry_at_ = EventRateLimiter::Clock::now() + retry_delay_;
                }
                handled_event_.notify_all();
                continue;
            }
            if (limiter_.suppressed() == 0 || retry_delay_ > EventLimits::last_retry) {
                wake_.wait(lock);
                continue;
            }
            const auto now = EventRateLimiter::Clock::now();
            if (now < retry_at_) {
                wake_.wait_until(lock, retry_at_);
                continue;
            }
            // A burst that ended: its count is written as soon as a token allows, not only with the next event.
            if (const std::uint64_t count = limiter_.take_suppressed(now)) {
                enqueue(suppressed_event(count), true);
                retrying_count_ = retry_at_ != EventRateLimiter::Clock::time_point{};
                continue;
            }
            wake_.wait_until(lock, limiter_.next_token_at());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable handled_event_;
    std::deque<ServiceEvent> queue_;
    // Events queued and events taken from the queue since the start; an event's place is queued_ once it is in.
    std::uint64_t queued_ = 0;
    std::uint64_t handled_ = 0;
    // When the log last refused an event: the count is not offered again before retry_at_.
    std::chrono::steady_clock::duration retry_delay_ = EventLimits::first_retry;
    EventRateLimiter::Clock::time_point retry_at_{};
    bool retrying_count_ = false;  // the queue's only event is the writer's own offer after a refusal
    EventRateLimiter limiter_{EventLimits::burst, EventLimits::events_per_second, EventRateLimiter::Clock::now()};
};


ServiceEvents::ServiceEvents() : writer_(new Writer) { writer_->start(); }

// The writer thread runs until the process ends, so the writer it uses is never freed.
ServiceEvents::~ServiceEvents() = default;

void ServiceEvents::record_in_order(ServiceEvent event) { writer_->submit(std::move(event), false); }

void ServiceEvents::record_client(ServiceEvent event) { writer_->submit(std::move(event), true); }

void ServiceEvents::record_final(ServiceEvent event, std::chrono::milliseconds patience) {
    if (const std::uint64_t place = writer_->submit(std::move(event), false, true))
        writer_->wait_handled(place, patience);
}

}  // namespace quorvan
