// The start threads: a start whose call into its file never returns is answered for and its thread replaced, up to
// a bound on such threads; a file set aside leaves its seat to the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/verification.hpp"

namespace quorvan {
namespace {

using namespace std::chrono_literals;

// Verifications that wait until the test lets them go, and the replies the work handed on, in order.
class Starts {
public:
    // A start that answers `text` once let go; `in_call`: it waits inside a watched call, as a hung filesystem keeps
    // a thread; `set_aside`: it first asks to be set aside and records whether it was.
    Answer start(std::string text, bool wait, bool in_call, bool set_aside = false) {
        return Answer::start(
            [this, text, wait, in_call, set_aside](const std::atomic<bool>&, VerifyingThread& thread) -> StartStep {
                if (set_aside) record("set aside: " + std::string(thread.set_aside() ? "yes" : "no"));
                if (in_call) thread.watch().begin();
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return !wait || released_; });
                }
                if (in_call) thread.watch().end();
                return {Reply::owned(200, text), {}};
            },
            [text](std::chrono::milliseconds waited) {
                return Reply::owned(200, text + " unanswered after " + std::to_string(waited.count()) + " ms");
            });
    }
    void run(BlockingWork& work, Answer answer) {
        work.run(std::move(answer),
                 [this](Reply reply) { record(std::to_string(reply.status()) + " " + std::string(reply.body())); });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Waits until `count` replies or records came; returns them.
    std::vector<std::string> seen(std::size_t count, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    void record(std::string what) {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(std::move(what));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::string> seen_;
};

Limits one_start_thread() {
    Limits limits;
    limits.concurrent_starts = 1;
    limits.queued_starts = 4;
    limits.verification_stall_timeout = 100ms;
    limits.max_stalled_verifications = 2;
    limits.concurrent_other_size_verifications = 1;
    return limits;
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(StartThreads, AnswerForACallThatNeverReturnsAndGiveItsSeatToAFreshThreadUpToTheBound) {
    Starts starts;
    BlockingWork work(one_start_thread());
    const auto began = std::chrono::steady_clock::now();
    starts.run(work, starts.start("hung", true, true));
    ASSERT_EQ(starts.seen(1), std::vector<std::string>{"200 hung unanswered after 100 ms"});
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    // The one seat is a fresh thread's: the next start is answered while the first thread is still kept.
    starts.run(work, starts.start("next", false, false));
    EXPECT_EQ(starts.seen(2).back(), "200 next");
    starts.run(work, starts.start("hung again", true, true));
    EXPECT_EQ(starts.seen(3).back(), "200 hung again unanswered after 100 ms");
    // Two threads kept is the bound: starts are busy until one returns.
    EXPECT_TRUE(work.start_queue_full());
    starts.run(work, starts.start("beyond", false, false));
    EXPECT_EQ(starts.seen(4).back(), "503 " + std::string(busy_text));
    starts.release();
    ASSERT_TRUE(eventually([&] { return !work.start_queue_full(); }));
    starts.run(work, starts.start("after", false, false));
    // The kept threads' own replies, once their calls returned, went nowhere.
    EXPECT_EQ(starts.seen(5), (std::vector<std::string>{"200 hung unanswered after 100 ms", "200 next",
                                                        "200 hung again unanswered after 100 ms",
                                                        "503 " + std::string(busy_text), "200 after"}));
    EXPECT_EQ(starts.seen(6, 200ms).size(), 5U);
}

TEST(StartThreads, StartsBeyondThoseRunningAndWaitingAreBusyAtOnce) {
    Starts starts;
    Limits limits = one_start_thread();
    limits.queued_starts = 1;
    BlockingWork work(limits);
    starts.run(work, starts.start("running", true, false));
    starts.run(work, starts.start("waiting", false, false));
    EXPECT_TRUE(work.start_queue_full());
    starts.run(work, starts.start("beyond", false, false));
    EXPECT_EQ(starts.seen(1), std::vector<std::string>{"503 " + std::string(busy_text)});
    starts.release();
    EXPECT_EQ(starts.seen(3),
              (std::vector<std::string>{"503 " + std::string(busy_text), "200 running", "200 waiting"}));
    EXPECT_FALSE(work.start_queue_full());
}

TEST(StartThreads, ASlowFileOutsideAWatchedCallIsNeverAnsweredFor) {
    Starts starts;
    BlockingWork work(one_start_thread());
    starts.run(work, starts.start("slow", true, false));
    EXPECT_EQ(starts.seen(1, 400ms), std::vector<std::string>{});
    starts.release();
    EXPECT_EQ(starts.seen(1), std::vector<std::string>{"200 slow"});
}

TEST(StartThreads, AFileSetAsideLeavesItsSeatAndOnlySoManyAreSetAsideAtOnce) {
    Starts starts;
    BlockingWork work(one_start_thread());
    starts.run(work, starts.start("aside", true, false, true));
    ASSERT_EQ(starts.seen(1), std::vector<std::string>{"set aside: yes"});
    // The seat's fresh thread takes the next: another file to set aside finds no room, one that stays is answered.
    starts.run(work, starts.start("no room", false, false, true));
    starts.run(work, starts.start("stays", false, false));
    EXPECT_EQ(starts.seen(4),
              (std::vector<std::string>{"set aside: yes", "set aside: no", "200 no room", "200 stays"}));
    starts.release();
    EXPECT_EQ(starts.seen(5).back(), "200 aside");
}

}  // namespace
}  // namespace quorvan
