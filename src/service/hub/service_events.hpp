#pragma once

// What the service writes about itself to the platform's log, and when. Every event is handed to one writer thread
// through a small bounded queue, so that neither a request nor serving nor stopping waits for the log; events
// a client causes (refused starts, failed launches) pass a token bucket first, so that no client can flood it.
// An event the log did not take (a journal that does not read its socket) counts as suppressed like one the bucket
// refused; the count is written as one event of its own once writing resumes. Only a fatal error is written on
// the thread that meets it, since the process ends right after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "os/event_log.hpp"

namespace quorvan {

struct EventLimits {
    // Client-caused events: a burst of this many, then at most events_per_second.
    static constexpr std::uint64_t burst = 10;
    static constexpr std::uint64_t events_per_second = 2;
    // Events waiting for the writer thread; further ones count as suppressed.
    static constexpr std::size_t queue_capacity = 64;
    // After the log refused an event, its count is offered again on its own after first_retry, then after twice
    // as long each time the log refuses it again, up to last_retry; after that the count waits for the next event.
    // A busy journal gets it soon; a service without a journal stops waking.
    static constexpr std::chrono::milliseconds first_retry{500};
    static constexpr std::chrono::milliseconds last_retry{16000};
};

// A token bucket on a clock the caller supplies, so its decisions can be checked without waiting. Every event it
// refuses, or that is dropped elsewhere, is counted; the count is handed out once writing resumes, to be written
// as one event of its own. Not synchronised: its owner holds a lock.
class EventRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    EventRateLimiter(std::uint64_t burst, std::uint64_t per_second, Clock::time_point now);

    struct Admission {
        bool write = false;
        // When write is true: events suppressed before this one, to be reported first (the report is free).
        std::uint64_t suppressed = 0;
    };
    // Whether an event raised at `now` may be written.
    Admission admit(Clock::time_point now);

    // Counts events dropped after they were admitted (a full queue, say).
    void count_suppressed(std::uint64_t events) { suppressed_ += events; }
    std::uint64_t suppressed() const { return suppressed_; }

    // With no further event coming, the count is reported on its own once a token is there: the count, taken,
    // and the token spent; 0 when nothing was suppressed or no token is available at `now`.
    std::uint64_t take_suppressed(Clock::time_point now);
    // When the next token is available (now or earlier if one is).
    Clock::time_point next_token_at() const;

private:
    void refill(Clock::time_point now);

    Clock::duration interval_;  // what one token costs
    Clock::duration capacity_;  // the burst, in the same unit
    Clock::duration credit_;
    Clock::time_point last_;
    std::uint64_t suppressed_ = 0;
};


// How long a stop waits for its event to be written.
inline constexpr std::chrono::milliseconds final_event_patience{1000};

// The service's events on their way to the log: the queue and the one thread that writes them, made when the hub
// is made, so that the service's threads are the same before and after its first event. It lives until the process
// ends, since its thread does.
class ServiceEvents {
public:
    ServiceEvents();
    ServiceEvents(const ServiceEvents&) = delete;
    ServiceEvents& operator=(const ServiceEvents&) = delete;
    // Never reached while the process runs: the hub is never destroyed.
    ~ServiceEvents();

    // Hands an event to the writer thread, behind those already queued: a lifecycle event or a launch (not
    // rate-limited), or a client-caused event (rate-limited).
    void record_in_order(ServiceEvent event);
    void record_client(ServiceEvent event);

    // The last event before the process ends (stopped): queued behind the others, even in a full queue, and waited
    // for at most `patience`, so that a log that blocks cannot hold up the stop.
    void record_final(ServiceEvent event, std::chrono::milliseconds patience);

private:
    class Writer;
    Writer* const writer_;
};

}  // namespace quorvan
