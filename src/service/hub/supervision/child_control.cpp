#include "hub/supervision/child_control.hpp"

#include "hub/fatal_error.hpp"

#include "hub/service_events.hpp"
#include "hub/supervision/child_record_store.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/verification.hpp"
#include "os/child_record.hpp"
#include "os/output_keeper.hpp"
#include "os/system_error.hpp"

namespace quorvan {

void Supervisor::stop_child() {
    if (!record_) {
        end_child_of_earlier_run();
        earlier_capture_.finish();
        return;
    }
    ChildRecord record = std::move(*record_);
    record_.reset();
    os::terminate_and_wait(record.process());
    forget_child();
    // After the child's end, so that its last lines are in the pipe; before the next start, so that no line of it
    // or of what it started comes after that start's lines.
    record.capture().finish();
}

Supervisor::StartVerdict Supervisor::begin_start(const std::string& path, const std::string& arg,
                                                 const std::atomic<bool>* withdrawn, VerifyingThread* thread) {
    // Verification runs outside the lock: a refused file changes nothing, and slow reads block no other request.
    Verification verification = verify_executable(path, max_file_bytes_, withdrawn, thread, start_thread_file_size_);
    if (verification.abandoned) return {};
    if (verification.busy) return {{}, {}, true};
    if (!verification.allowed) return {refuse(path, verification), {}};
    // Shared, because the launch is copied as a function while the pinned copy it holds can only move.
    auto verified = std::make_shared<const Verification>(std::move(verification));
    return {{}, [this, verified, path, arg, withdrawn]() -> std::string {
                // Held from ending the earlier child through the capture's start, so concurrent starts leave exactly
                // one child, and it is the recorded one.
                std::lock_guard lock(mutex_);
                // Nobody waits for this start any more: the running child stays.
                if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return {};
                stop_child();
                return launch(*verified, path, arg);
            }};
}

std::string Supervisor::refuse(const std::string& path, Verification& verification) {
    ServiceEvent refused;
    refused.kind = EventKind::start_refused;
    refused.path = path;
    refused.digest = std::move(verification.digest);
    refused.error = std::move(verification.unread_reason);
    refused.allowed_digest = allowed_digest_text();
    events_.record_client(std::move(refused));
    return std::move(verification.refusal);
}

std::string Supervisor::refuse_unanswered(const std::string& path, std::chrono::milliseconds waited) {
    Verification unanswered = unanswered_verification(waited);
    return refuse(path, unanswered);
}

std::string Supervisor::handle_start(const std::string& path, const std::string& arg,
                                     const std::atomic<bool>* withdrawn) {
    StartVerdict verdict = begin_start(path, arg, withdrawn);
    return verdict.launch ? verdict.launch() : std::move(verdict.text);
}

// Under the lock, with no child recorded.
std::string Supervisor::launch(const Verification& verification, const std::string& path, const std::string& arg) {
    if (arg.find('\0') != std::string::npos) {
        std::string failure = "nul byte found in provided data";
        report_failure(path, failure);
        return failure;
    }
    // Room for the child's record before the child exists: a record that cannot be written fails the launch before
    // the child runs a line of its own.
    os::Result<os::ChildRecordRoom> room = os::take_child_record_room();
    if (room.error) {
        std::string failure = os::os_error_text(room.error);
        report_failure(path, failure);
        return failure;
    }
    const os::LaunchedChild launched = os::launch_child_process(verification.executable, path, arg);
    if (os::is_fault(launched.error)) fatal_error("fatal error: " + launched.error.message());
    std::error_code error = launched.error;
    if (!error) {
        ChildRecord record(launched.child);
        error = remember_child(launched, room.value);
        if (error)
            os::close_handle(launched.stderr_reader);
        else
            error = record.capture().start(launched.stderr_reader, log_, log_line_max_bytes_, &launched);
        if (!error) {
            record_.emplace(std::move(record));
            ServiceEvent event;
            event.kind = EventKind::child_launched;
            event.path = path;
            event.process_id = launched.process_id;
            events_.record_launch(std::move(event));
            return {};
        }
        // A child that is not recorded, or whose output nobody would read, is not left running: the launch fails.
        os::terminate_and_wait(record.process());
        forget_child();
    }
    std::string failure = os::os_error_text(error);
    report_failure(path, failure);
    return failure;
}

void Supervisor::report_failure(const std::string& path, const std::string& failure) {
    log_.push(failure);
    ServiceEvent event;
    event.kind = EventKind::launch_failed;
    event.path = path;
    event.error = failure;
    events_.record_client(std::move(event));
}

void Supervisor::adopt_output_of_earlier_run() {
    std::lock_guard lock(mutex_);
    const std::optional<os::ProcessIdentity> child = child_of_earlier_run();
    if (!child) return;
    os::KeeperHandover handover = os::take_over_from_keeper(*child, kept_output_bytes, keeper_handover_timeout);
    // Without a keeper's hand-over the child runs on uncaptured, as before keepers, until it is ended.
    if (handover.error) return;
    earlier_capture_.adopt(std::move(handover), log_, log_line_max_bytes_);
}

std::string Supervisor::handle_stop() {
    std::lock_guard lock(mutex_);
    stop_child();
    return {};
}

}  // namespace quorvan
