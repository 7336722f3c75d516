// The route handlers for the HTTP front fuzz target: the real ones launch and end processes and read files. These
// launch nothing; their answers vary with the request so that bodies of any content and size go out. Their work
// runs at once on the calling thread, so that each input's exchange is decided by its bytes alone.

#include <memory>
#include <string>

#include "hub/api/request_handling.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"

namespace quorvan {

std::string handle_start(const std::string& path, const std::string& arg, const std::atomic<bool>*) {
    // Echoing the decoded texts sends arbitrary bytes back, at the size the client chose.
    return "not started (fuzzing): path " + path + ", arg " + arg;
}

std::string handle_stop() { return {}; }

bool start_queue_full() { return false; }

void run_blocking(Answer answer, std::function<void(Reply)> done) {
    done(answer.make_reply(answer.ticket->withdrawn()));
}

std::string render_logs() { return "first line of the child\nsecond line of the child\n"; }

std::shared_ptr<const std::string> log_snapshot() { return std::make_shared<const std::string>(render_logs()); }

}  // namespace quorvan
