// The token bucket in front of client-caused events, on a manual clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/service_events.hpp"

namespace quorvan {
namespace {

using namespace std::chrono_literals;
using Clock = EventRateLimiter::Clock;

// Each case is a script of steps replayed in order on a fresh limiter, with the time of each step
// given as an offset from the limiter's start, so nothing sleeps. Tokens and the suppressed count
// carry over from step to step, so an expected value depends on all the steps before it. A second
// test asks the limiter directly when its next token is due.
struct Step {
    enum Op { admit, take, drop } op;
    Clock::duration at;       // since the limiter was made
    bool write = false;       // admit: whether the event is written
    std::uint64_t count = 0;  // admit: suppressed count reported with it; take: the count taken; drop: events dropped
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// n admissions at the same instant, each with the same outcome.
std::vector<Step> repeated(int n, Clock::duration at, bool write) {
    // The expected count is 0 for each admission, so a refused one must report 0 too: what was
    // suppressed shows only with a later written event or a take.
    return std::vector<Step>(static_cast<std::size_t>(n), Step{Step::admit, at, write, 0});
}

// Takes the left side by value, so a chain of pieces grows one script. A braced list cannot be an
// operand, which is why the cases spell out the vector type.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Burst 10, 2 per second: a token every 500 ms.
const Case cases[] = {
    {"a burst of ten passes, the eleventh is suppressed",
     repeated(10, 0ms, true) + std::vector<Step>{{Step::admit, 0ms, false}}},
    {"the next token comes after 500 ms, with the count of what was suppressed",
     repeated(10, 0ms, true) + repeated(5, 100ms, false) +
         std::vector<Step>{{Step::admit, 499ms, false}, {Step::admit, 500ms, true, 6}, {Step::admit, 600ms, false}}},
    {"the count is reported once, then starts again",
     repeated(10, 0ms, true) +
         std::vector<Step>{{Step::admit, 0ms, false}, {Step::admit, 500ms, true, 1}, {Step::admit, 1000ms, true, 0}}},
    {"a long pause refills the bucket to the burst, not beyond",
     repeated(10, 0ms, true) + repeated(10, 1h, true) + std::vector<Step>{{Step::admit, 1h, false}}},
    {"a steady 2 per second always passes",
     repeated(10, 0ms, true) +
         std::vector<Step>{{Step::admit, 500ms, true}, {Step::admit, 1000ms, true}, {Step::admit, 1500ms, true}}},
    {"without a further event, the count is taken once a token is there, and spends it",
     repeated(10, 0ms, true) + repeated(3, 0ms, false) +
         std::vector<Step>{{Step::take, 200ms, false, 0},
                           {Step::take, 500ms, false, 3},
                           {Step::take, 1000ms, false, 0},
                           {Step::admit, 1000ms, true, 0},
                           {Step::admit, 1000ms, false}}},
    {"nothing suppressed, nothing taken, no token spent",
     std::vector<Step>{{Step::take, 0ms, false, 0}} + repeated(10, 0ms, true)},
    {"events dropped after admission count as suppressed",
     std::vector<Step>{{Step::admit, 0ms, true}, {Step::drop, 0ms, false, 4}, {Step::admit, 0ms, true, 4}}},
    {"a clock read that lags the last one changes nothing",
     repeated(10, 1s, true) + std::vector<Step>{{Step::admit, 900ms, false}, {Step::admit, 1500ms, true, 1}}},
};

TEST(EventRateLimiter, Table) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start{};
        // The limits come from EventLimits, but the times in the table are worked out for ten
        // tokens and 500 ms each: changing either constant means reworking the cases.
        EventRateLimiter limiter(EventLimits::burst, EventLimits::events_per_second, start);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                case Step::admit: {
                    const EventRateLimiter::Admission admission = limiter.admit(start + step.at);
                    EXPECT_EQ(admission.write, step.write);
                    EXPECT_EQ(admission.suppressed, step.count);
                    break;
                }
                // An expected 0 has two causes: no token yet (three suppressed, 200 ms) or nothing
                // left to report (1000 ms, after the take at 500 ms). The second must leave the
                // token for the admission that follows.
                case Step::take: EXPECT_EQ(limiter.take_suppressed(start + step.at), step.count); break;
                // Returns nothing to check and ignores the step's time; the next written admission
                // shows the effect in its count.
                case Step::drop: limiter.count_suppressed(step.count); break;
            }
        }
    }
}

TEST(EventRateLimiter, NextTokenIsWhenTheBucketHoldsOneAgain) {
    const Clock::time_point start{};
    EventRateLimiter limiter(EventLimits::burst, EventLimits::events_per_second, start);
    // A full bucket already holds a token, so the time is the start itself.
    EXPECT_EQ(limiter.next_token_at(), start);
    for (int i = 0; i < 10; ++i) limiter.admit(start + 100ms);
    // The bucket was still full at 100 ms, so the wait counts from the burst that emptied it: 100
    // ms + 500 ms.
    EXPECT_EQ(limiter.next_token_at(), start + 600ms);
}

}  // namespace
}  // namespace quorvan
