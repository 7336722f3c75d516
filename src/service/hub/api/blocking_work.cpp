#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/output_capture.hpp"
#include "os/supervision.hpp"

namespace quorvan {

// The capture knows nothing of the service's limits; its own default must be the service's bound.
static_assert(Limits{}.max_log_line_bytes == log_line_max_bytes);

// Verification reads whole files and a stop waits for a process to end: neither may hold a thread that serves
// HTTP. Starts have threads of their own, a bounded number, so that slow verifications queue among themselves while
// a stop still runs at once. The child's thread ends children and launches them; its priority is never lowered.
struct BlockingWork::Threads {
    explicit Threads(unsigned concurrent_starts) : starts(concurrent_starts) {}
    boost::asio::thread_pool starts;
    boost::asio::thread_pool child{1};
};

BlockingWork::BlockingWork(const Limits& limits)
    : threads_(std::make_unique<Threads>(limits.concurrent_starts)),
      most_starts_pending_(limits.concurrent_starts + limits.queued_starts) {}

BlockingWork::~BlockingWork() = default;

bool BlockingWork::start_queue_full() const { return starts_pending_.load() >= most_starts_pending_; }

void BlockingWork::run(Answer answer, std::function<void(Reply)> done) {
    const bool start = static_cast<bool>(answer.verify_start);
    if (start && starts_pending_.fetch_add(1) >= most_starts_pending_) {
        starts_pending_.fetch_sub(1);
        Reply busy = busy_reply();
        busy.allow_origin(answer.allowed_origin);
        return done(std::move(busy));
    }
    // Hands the reply on from whichever thread made it; a start stays pending until then.
    auto answer_with = [this, start, allowed_origin = answer.allowed_origin, done = std::move(done)](Reply reply) {
        reply.allow_origin(allowed_origin);
        if (start) starts_pending_.fetch_sub(1);
        done(std::move(reply));
    };
    if (!start) {
        boost::asio::post(threads_->child, [stop = std::move(answer.stop), ticket = std::move(answer.ticket),
                                            answer_with = std::move(answer_with)] {
            const std::atomic<bool>& withdrawn = ticket->withdrawn();
            // Work whose client has left is dropped before it begins.
            answer_with(withdrawn.load(std::memory_order_relaxed) ? Reply::fixed(500, {}) : stop(withdrawn));
        });
        return;
    }
    boost::asio::post(threads_->starts, [this, verify_start = std::move(answer.verify_start),
                                         ticket = std::move(answer.ticket), answer_with = std::move(answer_with)] {
        // Verification is bulk work: once per thread, it yields to the threads that serve HTTP.
        static thread_local const bool lowered = (os::lower_current_thread_priority(), true);
        static_cast<void>(lowered);
        const std::atomic<bool>& withdrawn = ticket->withdrawn();
        if (withdrawn.load(std::memory_order_relaxed)) return answer_with(Reply::fixed(500, {}));
        StartStep step = verify_start(withdrawn);
        if (step.reply) return answer_with(std::move(*step.reply));
        // The child's thread answers once it has launched: this thread waiting for it and answering would add the
        // waking of this thread to every start. The ticket stays with the launch, which reads its withdrawal.
        boost::asio::post(threads_->child,
                          [launch = std::move(step.launch), ticket, answer_with] { answer_with(launch()); });
    });
}

}  // namespace quorvan
