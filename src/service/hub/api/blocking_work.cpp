#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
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
    const bool start = answer.work == Answer::Work::start;
    if (start && starts_pending_.fetch_add(1) >= most_starts_pending_) {
        starts_pending_.fetch_sub(1);
        Reply busy = busy_reply();
        busy.allow_origin(answer.allowed_origin);
        return done(std::move(busy));
    }
    boost::asio::post(start ? threads_->starts : threads_->child,
                      [this, start, make_reply = std::move(answer.make_reply), ticket = std::move(answer.ticket),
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
                          if (start) starts_pending_.fetch_sub(1);
                          done(std::move(reply));
                      });
}

std::string BlockingWork::on_child_thread(const std::function<std::string()>& work) {
    // Shared with the child's thread, which may still be leaving the task when its text reaches this thread.
    auto task = std::make_shared<std::packaged_task<std::string()>>(work);
    std::future<std::string> text = task->get_future();
    boost::asio::post(threads_->child, [task] { (*task)(); });
    return text.get();
}

}  // namespace quorvan
