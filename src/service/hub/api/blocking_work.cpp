#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/verification.hpp"
#include "os/supervision.hpp"

namespace quorvan {

namespace {

using Clock = os::CallWatch::Clock;

// One start, from the start thread that takes it to its answer. Exactly one answer goes out: the start thread's (or
// the child's thread's, after a launch), or the watch's when a call into the file does not return.
struct StartJob {
    StartJob(VerifyStart verify_start, AnswerUnanswered answer_unanswered, std::shared_ptr<WorkTicket> work_ticket,
             std::function<void(Reply)> reply_to, std::atomic<unsigned>& starts_pending)
        : verify(std::move(verify_start)),
          unanswered(std::move(answer_unanswered)),
          ticket(std::move(work_ticket)),
          done(std::move(reply_to)),
          pending(starts_pending) {}

    // Leaves the start queue's bound, once: when answered, or when its thread is set aside.
    void leave_queue() {
        if (counted.exchange(false)) pending.fetch_sub(1);
    }
    // True for the first caller only: the others' replies go nowhere.
    bool claim() { return !answered.exchange(true); }
    void answer(Reply reply) {
        leave_queue();
        done(std::move(reply));
    }

    const VerifyStart verify;
    const AnswerUnanswered unanswered;
    const std::shared_ptr<WorkTicket> ticket;
    const std::function<void(Reply)> done;
    std::atomic<unsigned>& pending;
    std::atomic<bool> answered{false};
    std::atomic<bool> counted{true};
};

}  // namespace

// Verification reads whole files and a stop waits for a process to end: neither may hold a thread that serves
// HTTP. Starts have threads of their own, a bounded number of places ("seats"), so that slow verifications queue
// among themselves while a stop still runs at once. A thread leaves its seat to a fresh one when its file cannot be
// the allowed program (set aside), or when a call into its file does not return (kept by the kernel); either then
// ends once its file is done. The child's thread ends children and launches them; its priority is never lowered.
struct BlockingWork::Threads {
    Threads(const Limits& limits, std::atomic<unsigned>& starts_pending)
        : pending(starts_pending),
          seats_(limits.concurrent_starts),
          most_set_aside_(limits.concurrent_other_size_verifications),
          most_stalled_(limits.max_stalled_verifications),
          stall_timeout_(limits.verification_stall_timeout) {
        {
            const std::lock_guard lock(mutex_);
            fill_seats();
            if (seated_ < seats_)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "the start threads cannot be made");
        }
        watch_thread_ = std::thread([this] { watch_calls(); });
    }

    ~Threads() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        work_.notify_all();
        watched_.notify_all();
        watch_thread_.join();
        // Only tests end the work, once every call into their files has returned.
        for (const auto& thread : threads_) thread->thread.join();
    }

    bool keeps_too_many() const { return stalled_.load() >= most_stalled_; }

    // Hands the start to a start thread; false when there is none and none can be made.
    bool queue(const std::shared_ptr<StartJob>& job) {
        {
            const std::lock_guard lock(mutex_);
            fill_seats();
            if (seated_ == 0) return false;
            queue_.push_back(job);
        }
        work_.notify_one();
        return true;
    }

    std::atomic<unsigned>& pending;
    // Declared first, so that it ends last: start threads post launches to it.
    boost::asio::thread_pool child{1};

private:
    enum class Place { seated, set_aside, stalled };

    struct StartThread final : VerifyingThread {
        explicit StartThread(Threads& threads) : pool(threads) {}
        os::CallWatch& watch() override { return call; }
        bool set_aside() override { return pool.set_aside(*this); }

        Threads& pool;
        os::CallWatch call;
        std::thread thread;
        // Under the pool's mutex:
        std::shared_ptr<StartJob> job;  // the start it verifies, for the watch
        Place place = Place::seated;
        bool ended = false;  // its function has returned: it may be joined
    };

    // Under the lock. Joins the threads that ended, then makes start threads until every seat is taken or a thread
    // cannot be made (tried again at the next start and by the watch).
    void fill_seats() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (!(*it)->ended) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            it = threads_.erase(it);
        }
        while (seated_ < seats_) {
            StartThread& made = *threads_.emplace_back(std::make_unique<StartThread>(*this));
            try {
                made.thread = std::thread([this, &made] { serve(made); });
            } catch (const std::system_error&) {
                threads_.pop_back();
                return;
            }
            ++seated_;
        }
    }

    bool set_aside(StartThread& self) {
        const std::lock_guard lock(mutex_);
        // Already answered for by the watch: its reading stops at the next read.
        if (self.place != Place::seated) return true;
        if (set_aside_ >= most_set_aside_) return false;
        self.place = Place::set_aside;
        --seated_;
        ++set_aside_;
        fill_seats();
        if (seated_ < seats_) {
            // No fresh thread to be had: this one keeps its seat and reads the file there, as all did before.
            self.place = Place::seated;
            ++seated_;
            --set_aside_;
            return true;
        }
        self.job->leave_queue();
        return true;
    }

    void serve(StartThread& self) {
        // Verification is bulk work: it yields to the threads that serve HTTP.
        os::lower_current_thread_priority();
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) break;
            const std::shared_ptr<StartJob> job = std::move(queue_.front());
            queue_.pop_front();
            self.job = job;
            ++running_;
            lock.unlock();
            watched_.notify_one();
            const std::atomic<bool>& withdrawn = job->ticket->withdrawn();
            // Work whose client has left is dropped before it begins.
            StartStep step = withdrawn.load(std::memory_order_relaxed) ? StartStep{Reply::fixed(500, {}), {}}
                                                                       : job->verify(withdrawn, self);
            lock.lock();
            // From here on the watch cannot answer for this start: whether it did is settled.
            self.job.reset();
            const Place place = self.place;
            if (place != Place::stalled) --running_;
            lock.unlock();
            if (step.reply) {
                if (job->claim()) job->answer(std::move(*step.reply));
            } else if (!job->answered.load()) {
                // The child's thread answers once it has launched: this thread waiting for it and answering would
                // add the waking of this thread to every start. The ticket stays with the launch, which reads its
                // withdrawal.
                boost::asio::post(child, [launch = std::move(step.launch), job] {
                    Reply reply = launch();
                    if (job->claim()) job->answer(std::move(reply));
                });
            }
            lock.lock();
            if (place != Place::seated) {
                // Its seat is another thread's now.
                if (place == Place::set_aside)
                    --set_aside_;
                else
                    stalled_.fetch_sub(1);
                break;
            }
        }
        self.ended = true;
    }

    // The watch: wakes when the oldest call into a file now in progress reaches the bound (a call that begins later is
    // due later), answers for the starts whose call has not returned, and gives their seats to fresh threads. It
    // sleeps while nothing is verified.
    void watch_calls() {
        std::unique_lock lock(mutex_);
        while (!ending_) {
            if (running_ == 0 && seated_ == seats_) {
                watched_.wait(lock);
                continue;
            }
            Clock::time_point due = Clock::now() + stall_timeout_;
            for (const auto& thread : threads_) {
                Clock::time_point began;
                if (thread->job && thread->place != Place::stalled && thread->call.in_call(began))
                    due = std::min(due, began + stall_timeout_);
            }
            watched_.wait_until(lock, due);
            if (ending_) break;
            std::vector<std::shared_ptr<StartJob>> unanswered;
            const Clock::time_point now = Clock::now();
            for (const auto& thread : threads_) {
                Clock::time_point began;
                if (!thread->job || thread->place == Place::stalled || !thread->call.in_call(began) ||
                    now - began < stall_timeout_)
                    continue;
                if (thread->place == Place::seated)
                    --seated_;
                else
                    --set_aside_;
                thread->place = Place::stalled;
                stalled_.fetch_add(1);
                --running_;
                unanswered.push_back(thread->job);
            }
            fill_seats();
            // No thread to take the starts that wait: they are answered rather than left waiting.
            std::vector<std::shared_ptr<StartJob>> busy;
            if (seated_ == 0) {
                busy.assign(queue_.begin(), queue_.end());
                queue_.clear();
            }
            lock.unlock();
            for (const auto& job : unanswered) {
                // Nobody waits for its digest any more: once its call returns, its thread stops at the next read.
                job->ticket->withdraw();
                if (job->claim()) job->answer(job->unanswered(stall_timeout_));
            }
            for (const auto& job : busy)
                if (job->claim()) job->answer(busy_reply());
            lock.lock();
        }
    }

    const unsigned seats_;
    const unsigned most_set_aside_;
    const unsigned most_stalled_;
    const std::chrono::milliseconds stall_timeout_;

    std::mutex mutex_;
    std::condition_variable work_;     // a start queued, or the end
    std::condition_variable watched_;  // a start taken, or the end
    std::deque<std::shared_ptr<StartJob>> queue_;
    std::list<std::unique_ptr<StartThread>> threads_;  // every start thread not yet joined
    unsigned seated_ = 0;                              // threads that take starts from the queue
    unsigned set_aside_ = 0;                           // threads reading a file of another size than the allowed one
    unsigned running_ = 0;                             // threads verifying, not counting those kept
    std::atomic<unsigned> stalled_{0};                 // threads whose call into a file has not returned
    bool ending_ = false;
    std::thread watch_thread_;
};

BlockingWork::BlockingWork(const Limits& limits)
    : threads_(std::make_unique<Threads>(limits, starts_pending_)),
      most_starts_pending_(limits.concurrent_starts + limits.queued_starts) {}

BlockingWork::~BlockingWork() = default;

bool BlockingWork::start_queue_full() const {
    return starts_pending_.load() >= most_starts_pending_ || threads_->keeps_too_many();
}

void BlockingWork::run(Answer answer, std::function<void(Reply)> done) {
    auto reply_to = [allowed_origin = answer.allowed_origin, done = std::move(done)](Reply reply) {
        reply.allow_origin(allowed_origin);
        done(std::move(reply));
    };
    if (!answer.verify_start) {
        boost::asio::post(threads_->child, [stop = std::move(answer.stop), ticket = std::move(answer.ticket),
                                            reply_to = std::move(reply_to)] {
            const std::atomic<bool>& withdrawn = ticket->withdrawn();
            // Work whose client has left is dropped before it begins.
            reply_to(withdrawn.load(std::memory_order_relaxed) ? Reply::fixed(500, {}) : stop(withdrawn));
        });
        return;
    }
    if (threads_->keeps_too_many()) return reply_to(busy_reply());
    if (starts_pending_.fetch_add(1) >= most_starts_pending_) {
        starts_pending_.fetch_sub(1);
        return reply_to(busy_reply());
    }
    const auto job = std::make_shared<StartJob>(std::move(answer.verify_start), std::move(answer.unanswered),
                                                std::move(answer.ticket), std::move(reply_to), starts_pending_);
    if (!threads_->queue(job) && job->claim()) job->answer(busy_reply());
}

}  // namespace quorvan
