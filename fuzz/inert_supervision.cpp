// The supervision behind the routes for the HTTP front fuzz target: the real one launches and ends processes and
// reads files. This launches nothing; its answers vary with the request so that bodies of any content and size go
// out. Its work runs at once on the calling thread, so that each input's exchange is decided by its bytes alone.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/child_control.hpp"
#include "os/output_keeper.hpp"

namespace quorvan {

Supervisor::StartVerdict Supervisor::begin_start(const std::string& path, const std::string& arg,
                                                 const std::atomic<bool>*, VerifyingThread*) {
    // The status names the last path a start decoded, so that the document's JSON strings take any text.
    {
        std::lock_guard lock(status_mutex_);
        status_.emplace();
        status_->process_id = ++launches_;
        status_->path = std::make_shared<const std::string>(path);
        status_->launched_at = std::chrono::system_clock::now();
        status_->state = static_cast<ChildStatus::State>(launches_ % 3);
        if (status_->state == ChildStatus::State::exited) status_->exit = os::ChildExit{launches_ % 2 == 0, 9};
    }
    // Echoing the decoded texts sends arbitrary bytes back, at the size the client chose.
    return {"not started (fuzzing): path " + path + ", arg " + arg, {}};
}

std::optional<ChildStatus> Supervisor::child_status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::string Supervisor::handle_stop() { return {}; }

// Nothing is pinned or launched, so there is never a file's or a child's handle to close, no keeper to find and no
// child's end to name.
void os::close_handle(os::NativeHandle) {}
void os::close_child(const os::ChildProcess&) {}
void os::prepare_output_keepers() {}
std::string os::signal_name(std::uint32_t signal) { return std::to_string(signal); }

std::string Supervisor::refuse_unanswered(const std::string& path, std::chrono::milliseconds) { return path; }

struct BlockingWork::Threads {};

namespace {

// Work runs on the calling thread, which watches nothing and sets nothing aside.
class CallingThread final : public VerifyingThread {
public:
    os::CallWatch& watch() override { return watch_; }
    bool set_aside() override { return true; }

private:
    os::CallWatch watch_;
};

}  // namespace

BlockingWork::BlockingWork(const Limits& limits)
    : most_starts_pending_(limits.concurrent_starts + limits.queued_starts) {}

BlockingWork::~BlockingWork() = default;

// Work runs at once and is never pending, so the queue never fills.
bool BlockingWork::start_queue_full() const { return starts_pending_.load() >= most_starts_pending_; }

void BlockingWork::run(Answer answer, std::function<void(Reply)> done) {
    const std::atomic<bool>& withdrawn = answer.ticket->withdrawn();
    CallingThread no_thread;
    if (!answer.verify_start) return done(answer.stop(withdrawn));
    StartStep step = answer.verify_start(withdrawn, no_thread);
    done(step.reply ? std::move(*step.reply) : step.launch());
}

}  // namespace quorvan
