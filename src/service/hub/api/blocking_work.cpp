#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hub/api/request_handling.hpp"

namespace quorvan {

namespace {

// Verification reads whole files and a stop waits for a process to end: neither may hold a thread that serves
// HTTP. Starts have threads of their own, a bounded number, so that slow verifications queue among themselves
// while a stop still runs at once. Created before the first connection is served, never destroyed.
boost::asio::thread_pool& supervision_threads(Answer::Work work) {
    static auto* const starts = new boost::asio::thread_pool(SupervisionLimits::concurrent_starts);
    static auto* const stops = new boost::asio::thread_pool(1);
    return work == Answer::Work::start ? *starts : *stops;
}

}  // namespace

void start_supervision_threads() {
    supervision_threads(Answer::Work::start);
    supervision_threads(Answer::Work::stop);
}

void run_blocking(Answer answer, std::function<void(Reply)> done) {
    boost::asio::post(supervision_threads(answer.work),
                      [make_reply = std::move(answer.make_reply), done = std::move(done)] { done(make_reply()); });
}

}  // namespace quorvan
