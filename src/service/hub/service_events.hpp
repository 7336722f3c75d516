#pragma once

// What the service writes about itself to the platform's log, and when. Lifecycle events (listening, stopped,
// fatal) are written at once, since the process may end right after. Events a client causes (refused starts,
// failed launches) and launches are handed to one writer thread through a small bounded queue, so a request
// never waits for the log, and client-caused ones pass a token bucket first, so that no client can flood it.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "os/event_log.hpp"

namespace quorvan {

struct EventLimits {
    // Client-caused events: a burst of this many, then at most events_per_second.
    static constexpr std::uint64_t burst = 10;
    static constexpr std::uint64_t events_per_second = 2;
    // Events waiting for the writer thread; further ones count as suppressed.
    static constexpr std::size_t queue_capacity = 64;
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

// The listening or stopped event, naming the control endpoint.
ServiceEvent endpoint_event(EventKind kind);

// Writes a lifecycle event synchronously.
void record_event_now(const ServiceEvent& event);

// Hands a launch (not rate-limited) or a client-caused event (rate-limited) to the writer thread.
void record_launch_event(ServiceEvent event);
void record_client_event(ServiceEvent event);

// Creates the writer thread up front, so the service's threads are the same before and after its first event.
void start_event_writer();

}  // namespace quorvan
