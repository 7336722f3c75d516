// The supervision behind the routes for the HTTP front fuzz target: the real one launches and ends processes and
// reads files. This launches nothing; its answers vary with the request so that bodies of any content and size go
// out. Its work runs at once on the calling thread, so that each input's exchange is decided by its bytes alone.

#include <string>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/child_control.hpp"

namespace quorvan {

Supervisor::StartVerdict Supervisor::begin_start(const std::string& path, const std::string& arg,
                                                 const std::atomic<bool>*) {
    // Echoing the decoded texts sends arbitrary bytes back, at the size the client chose.
    return {"not started (fuzzing): path " + path + ", arg " + arg, {}};
}

std::string Supervisor::handle_stop() { return {}; }

// Nothing is pinned or launched, so there is never a file's or a child's handle to close.
void os::close_handle(os::NativeHandle) {}
void os::close_child(const os::ChildProcess&) {}

struct BlockingWork::Threads {};

BlockingWork::BlockingWork(const Limits& limits)
    : most_starts_pending_(limits.concurrent_starts + limits.queued_starts) {}

BlockingWork::~BlockingWork() = default;

// Work runs at once and is never pending, so the queue never fills.
bool BlockingWork::start_queue_full() const { return starts_pending_.load() >= most_starts_pending_; }

void BlockingWork::run(Answer answer, std::function<void(Reply)> done) {
    const std::atomic<bool>& withdrawn = answer.ticket->withdrawn();
    if (!answer.verify_start) return done(answer.stop(withdrawn));
    StartStep step = answer.verify_start(withdrawn);
    done(step.reply ? std::move(*step.reply) : step.launch());
}

}  // namespace quorvan
