#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/output_capture.hpp"
#include "os/supervision.hpp"

namespace quorvan {

namespace {

// Set, with the bound below, by start_supervision_threads before the threads are made.
std::atomic<unsigned> concurrent_starts{Limits{}.concurrent_starts};

// Verification reads whole files and a stop waits for a process to end: neither may hold a thread that serves
// HTTP. Starts have threads of their own, a bounded number, so that slow verifications queue among themselves
// while a stop still runs at once. Created before the first connection is served, never destroyed.

boost::asio::thread_pool& supervision_threads(Answer::Work work) {
    static auto* const starts = new boost::asio::thread_pool(concurrent_starts.load());
    static auto* const stops = new boost::asio::thread_pool(1);
    return work == Answer::Work::start ? *starts : *stops;
}

// Starts running or waiting, and how many may: the queue of starts is bounded, since each waiting start holds
// its connection and its decoded body. Stops need no bound: each connection has at most one stop pending, and
// a stop with no child to end takes no time.
std::atomic<unsigned> starts_pending{0};
std::atomic<unsigned> most_starts_pending{Limits{}.concurrent_starts + Limits{}.queued_starts};

// The capture knows nothing of the service's limits; its own default must be the service's bound.
static_assert(Limits{}.max_log_line_bytes == log_line_max_bytes);

}  // namespace

void start_supervision_threads(const Limits& limits) {
    concurrent_starts.store(limits.concurrent_starts);
    most_starts_pending.store(limits.concurrent_starts + limits.queued_starts);
    set_log_line_max_bytes(limits.max_log_line_bytes);
    supervision_threads(Answer::Work::start);
    supervision_threads(Answer::Work::stop);
}

bool start_queue_full() { return starts_pending.load() >= most_starts_pending.load(); }

void run_blocking(Answer answer, std::function<void(Reply)> done) {
    const bool start = answer.work == Answer::Work::start;
    if (start && starts_pending.fetch_add(1) >= most_starts_pending.load()) {
        starts_pending.fetch_sub(1);
        Reply busy = busy_reply();
        busy.allow_origin(answer.allowed_origin);
        return done(std::move(busy));
    }
    boost::asio::post(supervision_threads(answer.work),
                      [start, make_reply = std::move(answer.make_reply), ticket = std::move(answer.ticket),
                       allowed_origin = answer.allowed_origin, done = std::move(done)] {
                          if (start) {
                              // Verification is bulk work: once per thread, it yields to the threads that serve HTTP.
                              static thread_local const bool lowered = (os::lower_current_thread_priority(), true);
                              static_cast<void>(lowered);
                          }
                          const std::atomic<bool>& withdrawn = ticket->withdrawn();
                          // Work whose client has left is dropped before it begins.
                          Reply reply =
                              withdrawn.load(std::memory_order_relaxed) ? Reply::fixed(500, {}) : make_reply(withdrawn);
                          reply.allow_origin(allowed_origin);
                          if (start) starts_pending.fetch_sub(1);
                          done(std::move(reply));
                      });
}

}  // namespace quorvan
