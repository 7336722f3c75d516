#include "hub/supervision/child_control.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "hub/fatal_error.hpp"

#include "hub/service_events.hpp"
#include "hub/supervision/child_record_store.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/verification.hpp"
#include "os/child_record.hpp"
#include "os/output_keeper.hpp"
#include "os/system_error.hpp"
#include "os/text.hpp"

namespace quorvan {

bool Supervisor::end_child() { return running_ ? end_running_child() : end_earlier_runs_child(); }

bool Supervisor::end_running_child() {
    RunningChild& child = *running_;
    const bool told_before = child.ending;
    {
        // With the end lock, so that the watch cannot see the end between the telling and what it decides.
        std::lock_guard lock(end_mutex_);
        if (os::terminate_child(child.process()) && !told_before && !child.life().end) {
            child.life().ended_by_service = true;
            update_status(child.life().launch_number, ChildStatus::State::ending);
        }
    }
    child.ending = true;
    // A child told before did not end within the wait then: it is only looked at, so that no request waits for it
    // again (they queue on the child's thread).
    const std::optional<os::ChildExit> exit =
        os::wait_for_child_end(child.process(), told_before ? std::chrono::milliseconds(0) : limits_.child_end_wait);
    if (exit) {
        std::lock_guard lock(end_mutex_);
        note_end(child.life(), *exit);
    }
    // After the child's end, so that its last lines are in the pipe, or once it has had its time (the system keeps
    // it, and it writes no more); before the next start, so that no line of it or of what it started comes after
    // that start's lines.
    child.capture().finish();
    if (!exit) return false;
    os::collect_child(child.process());
    records_.forget_child();
    running_.reset();
    return true;
}

bool Supervisor::end_earlier_runs_child() {
    bool told_before = true;
    if (earlier_child_ == os::no_handle) {
        earlier_child_ = records_.find_child_of_earlier_run();
        if (earlier_child_ == os::no_handle) {
            // Gone before this run looked: how and when it ended, nobody saw.
            update_status(0, ChildStatus::State::exited);
            earlier_capture_.finish();
            return true;
        }
        told_before = false;
        // One that has ended already (its process not yet freed) ended unseen too.
        earlier_child_ended_unseen_ = os::wait_for_adopted_end(earlier_child_, std::chrono::milliseconds(0));
        if (!earlier_child_ended_unseen_) update_status(0, ChildStatus::State::ending);
    }
    os::terminate_adopted(earlier_child_);
    if (!os::wait_for_adopted_end(earlier_child_, told_before ? std::chrono::milliseconds(0) : limits_.child_end_wait))
        return false;
    // Not this process's child: when it ended is seen, once told, but never its exit status.
    update_status(0, ChildStatus::State::exited, std::nullopt,
                  earlier_child_ended_unseen_ ? std::nullopt : std::optional(std::chrono::system_clock::now()));
    os::close_handle(std::exchange(earlier_child_, os::no_handle));
    records_.forget_child();
    // After the child's end, so that its last lines are in the pipe; this also ends its keeper.
    earlier_capture_.finish();
    return true;
}

void Supervisor::note_end(ChildLife& life, const os::ChildExit& exit) {
    if (life.end) return;
    const auto ran_for = std::chrono::steady_clock::now() - life.launched_at;
    life.end = ChildEnd{life.process_id, exit, std::chrono::system_clock::now(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(ran_for), life.ended_by_service};
    if (life.launch_reported) publish_end(life);
}

void Supervisor::publish_end(const ChildLife& life) {
    const ChildEnd& end = *life.end;
    // Only a child whose launch was answered as such: one whose capture could not start was never the client's.
    last_end_ = end;
    update_status(life.launch_number, ChildStatus::State::exited, end.exit, end.ended_at);
    ServiceEvent event;
    event.kind = !end.ended_by_service && end.ran_for < limits_.early_exit_window ? EventKind::child_exited_early
                                                                                  : EventKind::child_exited;
    event.path = life.path;
    event.process_id = life.process_id;
    event.exit_code = end.exit.code;
    event.by_signal = end.exit.by_signal;
    event.ended_by_service = end.ended_by_service;
    event.ran_for = end.ran_for;
    // In order, like the launch it follows: one end for each launch.
    events_.record_in_order(std::move(event));
}

void Supervisor::publish_keeper_failure(const ChildLife& life) {
    ServiceEvent event;
    event.kind = EventKind::keeper_not_started;
    event.path = life.path;
    event.process_id = life.process_id;
    event.error = *life.keeper_failure;
    events_.record_in_order(std::move(event));
}

std::optional<ChildEnd> Supervisor::last_child_end() const {
    std::lock_guard lock(end_mutex_);
    return last_end_;
}

void Supervisor::update_status(std::uint64_t launch_number, ChildStatus::State state,
                               const std::optional<os::ChildExit>& exit,
                               std::optional<std::chrono::system_clock::time_point> ended_at) {
    std::lock_guard lock(status_mutex_);
    if (!status_ || status_launch_number_ != launch_number || status_->state == ChildStatus::State::exited) return;
    if (launch_number == 0 && !status_->launched_by_earlier_run) return;
    status_->state = state;
    status_->exit = exit;
    status_->ended_at = ended_at;
}

std::optional<ChildStatus> Supervisor::child_status() const {
    std::optional<ChildStatus> status;
    std::optional<os::ProcessIdentity> earlier;
    {
        std::lock_guard lock(status_mutex_);
        status = status_;
        if (status && status->launched_by_earlier_run && status->state != ChildStatus::State::exited)
            earlier = status_earlier_identity_;
    }
    // An earlier run's child ends unseen: whether it still runs is looked at, outside the lock.
    if (earlier) {
        const os::NativeHandle process = os::open_same_process(*earlier);
        const bool runs = process != os::no_handle && !os::wait_for_adopted_end(process, std::chrono::milliseconds(0));
        if (process != os::no_handle) os::close_handle(process);
        if (!runs) {
            status->state = ChildStatus::State::exited;
            status->exit.reset();
            status->ended_at.reset();
        }
    }
    return status;
}

Supervisor::StartVerdict Supervisor::begin_start(const std::string& path, const std::string& arg,
                                                 const std::atomic<bool>* withdrawn, VerifyingThread* thread) {
    // Verification runs outside the lock: a refused file changes nothing, and slow reads block no other request.
    Verification verification =
        verify_executable(path, limits_.max_verified_file_bytes, withdrawn, thread, limits_.start_thread_file_size);
    if (verification.abandoned()) return {};
    if (verification.busy) return {{}, {}, true};
    if (!verification.allowed) return {refuse(path, verification), {}};
    // Shared, because the launch is copied as a function while the pinned copy it holds can only move.
    auto verified = std::make_shared<const Verification>(std::move(verification));
    return {{}, [this, verified, path, arg, withdrawn]() -> LaunchAnswer {
                // Held from ending the earlier child through the capture's start, so concurrent starts leave exactly
                // one child, and it is the recorded one.
                std::lock_guard lock(mutex_);
                // Nobody waits for this start any more: the running child stays.
                if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return {};
                // Never a second child beside one that has not ended yet: the client asks again.
                if (!end_child()) return {{}, true};
                return {launch(*verified, path, arg)};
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

Supervisor::LaunchAnswer Supervisor::handle_start(const std::string& path, const std::string& arg,
                                                  const std::atomic<bool>* withdrawn) {
    StartVerdict verdict = begin_start(path, arg, withdrawn);
    if (verdict.launch) return verdict.launch();
    return {std::move(verdict.text), verdict.busy};
}

// Under the lock, with no child recorded.
std::string Supervisor::launch(const Verification& verification, const std::string& path, const std::string& arg) {
    if (os::holds_nul(arg)) {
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
    const os::LaunchedChild launched = verification.run_error
                                           ? os::launch_failure(verification.run_error)
                                           : os::launch_child_process(verification.executable, path, arg);
    if (os::is_fault(launched.error)) fatal_error("fatal error: " + launched.error.message());
    std::error_code error = launched.error;
    if (!error) {
        const auto life = std::make_shared<ChildLife>();
        life->path = path;
        life->process_id = launched.process_id;
        life->launch_number = ++launches_;
        life->launched_at = std::chrono::steady_clock::now();
        const auto launched_at = std::chrono::system_clock::now();
        auto shown_path = std::make_shared<const std::string>(path);  // made before the locks it is shown under
        RunningChild running(launched.child, life);
        error = records_.remember_child(launched, room.value);
        if (error)
            os::close_handle(launched.stderr_reader);
        else
            error = running.capture().start(
                launched.stderr_reader, launched.child.process,
                [this, life](const os::ChildExit& exit) {
                    std::lock_guard lock(end_mutex_);
                    note_end(*life, exit);
                },
                log_, limits_.log_line_max_bytes, &launched,
                [this, life](std::error_code keeper_error) {
                    std::lock_guard lock(end_mutex_);
                    life->keeper_failure = os::os_error_text(keeper_error);
                    if (life->launch_reported) publish_keeper_failure(*life);
                });
        running_.emplace(std::move(running));
        if (!error) {
            ServiceEvent event;
            event.kind = EventKind::child_launched;
            event.path = path;
            event.process_id = launched.process_id;
            std::lock_guard lock(end_mutex_);
            events_.record_in_order(std::move(event));
            life->launch_reported = true;
            {
                std::lock_guard status_lock(status_mutex_);
                status_.emplace();
                status_->process_id = launched.process_id;
                status_->path = std::move(shown_path);
                status_->launched_at = launched_at;
                status_launch_number_ = life->launch_number;
                status_earlier_identity_.reset();
            }
            if (life->keeper_failure) publish_keeper_failure(*life);
            // A child that ended before its launch was written: its end comes right after.
            if (life->end) publish_end(*life);
            return {};
        }
        // A child that is not recorded, or whose output nobody would read, is not left running: the launch fails.
        // One that does not end within the wait stays recorded as ending, as after a stop.
        end_running_child();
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
    const std::optional<os::ProcessIdentity> child = records_.child_of_earlier_run();
    if (!child) return;
    {
        // Whether it still runs is looked at when the status is read.
        std::lock_guard status_lock(status_mutex_);
        status_.emplace();
        status_->process_id = child->process_id;
        status_->launched_by_earlier_run = true;
        status_launch_number_ = 0;
        status_earlier_identity_ = *child;
    }
    os::KeeperHandover handover = os::take_over_from_keeper(*child, kept_output_bytes, keeper_handover_timeout);
    // Without a keeper's hand-over the child runs on uncaptured, as before keepers, until it is ended.
    if (handover.error) return;
    earlier_capture_.adopt(std::move(handover), log_, limits_.log_line_max_bytes);
}

void Supervisor::hand_back_output() {
    const auto deadline = std::chrono::steady_clock::now() + output_hand_back_timeout;
    // Tried rather than waited for with a timed mutex, whose timed lock ThreadSanitizer does not see; a start or stop
    // under way holds the lock for a few seconds at most (the child's end, its capture's and its keeper's, a second
    // each).
    while (!mutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::lock_guard lock(mutex_, std::adopt_lock);
    // At most one of them still feeds the log: a launch ends the earlier run's child, and so its capture, first.
    (running_ ? running_->capture() : earlier_capture_).hand_back(deadline);
}

std::string Supervisor::handle_stop() {
    std::lock_guard lock(mutex_);
    end_child();
    return {};
}

}  // namespace quorvan
