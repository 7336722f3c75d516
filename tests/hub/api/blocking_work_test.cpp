// The start threads: a start whose call into its file never returns is answered for and its thread replaced, up to
// a bound on such threads; a file set aside leaves its seat to the next start.

#include <gtest/gtest.h>

#include <atomic>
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
                ++verified;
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
    // A stop that answers `text`.
    Answer stop(std::string text) {
        return Answer::stopping([this, text](const std::atomic<bool>&) {
            ++verified;
            return Reply::owned(200, text);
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
    // Starts made from now on wait again until release().
    void hold() {
        const std::lock_guard lock(mutex_);
        released_ = false;
    }
    // Waits until `count` replies or records came; returns them.
    std::vector<std::string> seen(std::size_t count, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return seen_.size() >= count; });
        return seen_;
    }

    std::atomic<int> verified{0};  // starts verified and stops carried out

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

Limits one_start_thread(unsigned waiting = 4) {
    Limits limits;
    limits.concurrent_starts = 1;
    limits.queued_starts = waiting;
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
    BlockingWork work(one_start_thread(1));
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

// The queue's bound is exact and comes back whole: a start that leaves it, answered or busy, never keeps its place.
TEST(StartQueue, TakesExactlyTheThreadsAndTheWaitingPlacesAndGivesThemBackEveryTime) {
    const struct {
        unsigned threads;
        unsigned waiting;
    } sizes[] = {{1, 0}, {1, 1}, {2, 0}, {2, 3}, {3, 8}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.threads) + " threads, " + std::to_string(size.waiting) + " waiting");
        Starts starts;
        Limits limits = one_start_thread();
        limits.concurrent_starts = size.threads;
        limits.queued_starts = size.waiting;
        BlockingWork work(limits);
        const unsigned places = size.threads + size.waiting;
        for (int round = 0; round < 2; ++round) {
            const std::size_t before = starts.seen(0).size();
            for (unsigned n = 0; n < places; ++n) {
                EXPECT_FALSE(work.start_queue_full()) << "round " << round << ", start " << n;
                starts.run(work, starts.start("held", true, false));
            }
            EXPECT_TRUE(work.start_queue_full());
            starts.run(work, starts.start("beyond", false, false));
            EXPECT_EQ(starts.seen(before + 1).back(), "503 " + std::string(busy_text));
            starts.release();
            ASSERT_EQ(starts.seen(before + 1 + places).size(), before + 1 + places);
            ASSERT_TRUE(eventually([&] { return !work.start_queue_full(); }));
            // The next round's starts wait again.
            starts.hold();
        }
    }
}

TEST(StartQueue, AStartWithdrawnWhileItWaitsIsNeverVerifiedAndLeavesItsPlace) {
    Starts starts;
    BlockingWork work(one_start_thread(1));
    starts.run(work, starts.start("running", true, false));
    ASSERT_TRUE(eventually([&] { return starts.verified == 1; }));
    Answer waiting = starts.start("withdrawn", false, false);
    const std::shared_ptr<WorkTicket> ticket = waiting.ticket;
    starts.run(work, std::move(waiting));
    EXPECT_TRUE(work.start_queue_full());
    ticket->withdraw();
    starts.release();
    // Its reply goes nowhere (the client left); it is made all the same, so that the place is given back.
    EXPECT_EQ(starts.seen(2), (std::vector<std::string>{"200 running", "500 "}));
    EXPECT_EQ(starts.verified, 1);
    EXPECT_TRUE(eventually([&] { return !work.start_queue_full(); }));
}

TEST(StartQueue, StopsNeverWaitBehindStartsAndAWithdrawnStopIsNotCarriedOut) {
    Starts starts;
    BlockingWork work(one_start_thread(0));
    starts.run(work, starts.start("holds the only thread", true, false));
    ASSERT_TRUE(work.start_queue_full());
    ASSERT_TRUE(eventually([&] { return starts.verified == 1; }));
    starts.run(work, starts.stop("stopped"));
    EXPECT_EQ(starts.seen(1), std::vector<std::string>{"200 stopped"});
    Answer withdrawn = starts.stop("not carried out");
    withdrawn.ticket->withdraw();
    starts.run(work, std::move(withdrawn));
    EXPECT_EQ(starts.seen(2).back(), "500 ");
    EXPECT_EQ(starts.verified, 2) << "the start and the first stop only";
    starts.release();
    EXPECT_EQ(starts.seen(3).back(), "200 holds the only thread");
}

TEST(StartQueue, ABusyReplyAsksForARetryAndKeepsTheTrustedOrigin) {
    Starts starts;
    BlockingWork work(one_start_thread(0));
    starts.run(work, starts.start("held", true, false));
    Reply busy = Reply::fixed(500, {});
    Answer beyond = starts.start("beyond", false, false);
    beyond.allowed_origin = "http://app.example";
    work.run(std::move(beyond), [&](Reply reply) { busy = std::move(reply); });
    EXPECT_EQ(busy.status(), 503);
    EXPECT_EQ(busy.retry_after(), std::chrono::seconds(1));
    EXPECT_EQ(busy.allowed_origin(), "http://app.example");
    EXPECT_TRUE(is_busy_reply(busy));
    starts.release();
    EXPECT_EQ(starts.seen(1).back(), "200 held");
}

}  // namespace
}  // namespace quorvan
