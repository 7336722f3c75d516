#pragma once

// Supervision (hub/supervision/). It owns the one child: verifying a file against the allowed digest,
// launching the child and ending it, and capturing its standard error into the log of its last lines. It keeps
// the child's record across restarts of the service (child_record_store.hpp). It calls the platform's process
// layer (os/supervision.hpp, os/child_record.hpp, os/output_keeper.hpp, os/system_error.hpp) and its text cuts
// (os/text.hpp), and uses the hub's events, fatal errors and UTF-8 check (hub/); it knows nothing of HTTP.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hub/supervision/child_record_store.hpp"
#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/supervision_limits.hpp"
#include "hub/supervision/verification.hpp"
#include "os/child_record.hpp"
#include "os/output_keeper.hpp"
#include "os/supervision.hpp"

namespace quorvan {

// How a child ended, as the service saw it: what it keeps of the last child that ended (a status report shows it).
struct ChildEnd {
    std::uint64_t process_id = 0;
    os::ChildExit exit;                              // its exit code, or the signal that ended it
    std::chrono::system_clock::time_point ended_at;  // when the service saw it end
    std::chrono::milliseconds ran_for{0};            // from its launch to its end
    bool ended_by_service = false;                   // a stop or a start told it to end while it ran
};

// The child as the service knows it, for a status report (GET /status): the child this run launched last, or the
// one an earlier run recorded, running, ending or exited. What the service did not see is absent, never made up:
// an earlier run's child has no path or launch time here (its record holds neither), and no exit status once it has
// exited (it is not this process's child), nor an end time unless this run saw it end.
struct ChildStatus {
    enum class State : std::uint8_t { running, ending, exited };
    std::uint64_t process_id = 0;
    bool launched_by_earlier_run = false;
    std::shared_ptr<const std::string> path;                           // null for an earlier run's child
    std::optional<std::chrono::system_clock::time_point> launched_at;  // when its launch succeeded
    State state = State::running;
    std::optional<os::ChildExit> exit;                              // exited, and the service saw how
    std::optional<std::chrono::system_clock::time_point> ended_at;  // exited, and the service saw when
};

// What a child's end watch and the supervisor share of one child; the fields under "end lock" are guarded by the
// supervisor's end lock.
struct ChildLife {
    std::string path;
    std::uint64_t process_id = 0;
    std::uint64_t launch_number = 0;  // which launch of this run it is: the status names it by this, not its id
    std::chrono::steady_clock::time_point launched_at;
    // Under the end lock:
    bool ended_by_service = false;  // the service told it to end while it still ran
    bool launch_reported = false;   // its launch event is queued, so that its end's may follow
    std::optional<ChildEnd> end;    // once the service has seen its end
    // Why its keeper could not be started, once its capture has said so; written after the launch's event.
    std::optional<std::string> keeper_failure;
};

// What the service keeps of a child it started: its owned handles, the capture of its standard error and what its
// end watch shares. Destroying it closes the handles; it never ends the process. (What outlives the service is
// the child's record, child_record_store.hpp.)
class RunningChild {
public:
    RunningChild(os::ChildProcess process, std::shared_ptr<ChildLife> life)
        : process_(process), life_(std::move(life)) {}
    RunningChild(RunningChild&& other) noexcept
        : ending(other.ending),
          process_(std::exchange(other.process_, {})),
          capture_(std::move(other.capture_)),
          life_(std::move(other.life_)) {}
    RunningChild& operator=(RunningChild&&) = delete;
    ~RunningChild() { os::close_child(process_); }

    const os::ChildProcess& process() const { return process_; }
    OutputCapture& capture() { return capture_; }
    ChildLife& life() { return *life_; }

    // The service has told it to end, and it had not ended within the wait.
    bool ending = false;

private:
    os::ChildProcess process_;
    OutputCapture capture_;
    std::shared_ptr<ChildLife> life_;
};

class LogBuffer;
class ServiceEvents;

// The one child: at most one running child, guarded by its lock, and the requests that change it. The hub holds the
// service's one supervisor. A recorded child is running, or ending: told to end, it had not ended within the wait.
// Lock order: the child's lock before a capture's (which comes before the log's), the log's, the end lock and the
// event queue's; the end lock before the event queue's; the status lock comes after every other.
class Supervisor {
public:
    // `log` takes launch failures and, through the capture, the child's lines cut at `line_max` bytes; `events`
    // takes the launches and refusals. Both outlive the supervisor.
    // `max_file_bytes` bounds the files a start reads (Limits::max_verified_file_bytes); a file of
    // `start_thread_file_size` stays on its start thread (Limits::start_thread_file_size). Ending a child waits
    // `child_end_wait` for it (Limits::child_end_wait); an end on its own within `early_exit_window` of its launch
    // is early (Limits::early_exit_window).
    Supervisor(LogBuffer& log, ServiceEvents& events, const SupervisionLimits& limits)
        : log_(log), events_(events), limits_(limits) {
        // Made before the connection gate counts the descriptors the process holds, which then include this one.
        os::prepare_output_keepers();
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // What a launch answers: the reply text (empty when launched, else the launch failure text), or busy: the
    // earlier child has not ended yet.
    struct LaunchAnswer {
        std::string text;
        bool busy = false;
    };

    // What a start's verification decided: the reply text of a start that ends there (the refusal; empty once
    // withdrawn), or, when `launch` is set, the launch that continues it.
    struct StartVerdict {
        std::string text;
        std::function<LaunchAnswer()> launch;
        bool busy = false;  // not read: the start is to be answered busy
    };

    // The start request, in two steps, so that the launch can run on another thread than the verification: a child
    // inherits the priority of the thread that launches it. begin_start() verifies the file; the launch it returns
    // ends the earlier child, launches the new one and captures its standard error. An earlier child that does not
    // end within the wait (the system keeps it) stays recorded as ending and the launch answers busy, launching
    // nothing. Once `withdrawn` is set (its client left), the start stops where it stands, before the earlier child
    // is ended, and changes nothing; `withdrawn` must outlive the launch.
    // `thread`, when given, is the start thread that verifies (verification.hpp).
    StartVerdict begin_start(const std::string& path, const std::string& arg,
                             const std::atomic<bool>* withdrawn = nullptr, VerifyingThread* thread = nullptr);
    // The refusal text of a start whose verification made a call into the file that has not returned after
    // `waited`, with its event; the start threads answer it while the kernel keeps the thread that verifies.
    std::string refuse_unanswered(const std::string& path, std::chrono::milliseconds waited);
    // Both steps on the calling thread.
    LaunchAnswer handle_start(const std::string& path, const std::string& arg,
                              const std::atomic<bool>* withdrawn = nullptr);

    // The stop request: ends the recorded child, if any, waiting for it no longer than the child's end wait: one the
    // system keeps stays recorded as ending. Always answers with the empty text.
    std::string handle_stop();

    // Once, as the service starts: when the child an earlier run recorded still runs, takes its standard error over
    // from its keeper, with what the keeper read meanwhile (os/output_keeper.hpp), and captures it on. That child is
    // still ended at this run's first start or stop, and its keeper with it. Waits at most keeper_handover_timeout.
    void adopt_output_of_earlier_run();
    // As the service ends while its child runs on (the service manager's stop, not POST /stop): the child's capture
    // stops reading its pipe and gives the keeper back what this run read of it (OutputCapture::hand_back), so that
    // the next run's log loses no line. Waits at most output_hand_back_timeout in all, for the child's lock too (a
    // start or stop under way holds it). Nothing of the child changes afterwards: the process is ending.
    void hand_back_output();
    // How the last child that ended did, if one has.
    std::optional<ChildEnd> last_child_end() const;
    // The child as the service knows it now, none when it knows of none. Never waits for a start or a stop: it reads
    // the snapshot the supervisor keeps under a lock of its own, held only to copy or update it; for an earlier run's
    // child not known to have ended it looks whether that process still runs (a look, no wait).
    std::optional<ChildStatus> child_status() const;

private:
    // Tells the recorded child and its group to end, if there is one, else the child an earlier run of the service
    // left running, if it still runs. A child told for the first time is waited for up to limits_.child_end_wait, one
    // told before is only looked at. Once it has ended, its capture has logged what it left in the pipe and ended, and
    // it is forgotten. Returns whether no child is left. The caller holds mutex_.
    bool end_child();
    bool end_running_child();
    bool end_earlier_runs_child();
    // The child's end, seen by its watch or by end_child: kept with the child, and once its launch's event is queued,
    // kept as the last end and written. The caller holds end_mutex_.
    void note_end(ChildLife& life, const os::ChildExit& exit);
    void publish_end(const ChildLife& life);
    void publish_keeper_failure(const ChildLife& life);
    std::string launch(const Verification& verification, const std::string& path, const std::string& arg);
    void report_failure(const std::string& path, const std::string& failure);
    std::string refuse(const std::string& path, Verification& verification);

    LogBuffer& log_;
    ServiceEvents& events_;
    const SupervisionLimits limits_;
    std::mutex mutex_;
    ChildRecordStore records_;
    std::optional<RunningChild> running_;
    // The capture of the child an earlier run left running, from its keeper's hand-over; finished when that child is
    // ended.
    OutputCapture earlier_capture_;
    // The child an earlier run left running, once this run has told it to end and it has not ended yet.
    os::NativeHandle earlier_child_ = os::no_handle;
    // That child had ended already when this run first looked at it.
    bool earlier_child_ended_unseen_ = false;
    // Guards what the end watches write (ChildLife) and last_end_. Taken under mutex_ or alone, never the other way;
    // the event queue's lock and status_mutex_ are taken under it.
    mutable std::mutex end_mutex_;
    std::optional<ChildEnd> last_end_;
    // What child_status() reads: changed where the child's state changes, under status_mutex_, the innermost lock
    // (taken under any other, never held while taking one). The launch number of the child it shows (0: an earlier
    // run's), and that child's identity, by which status looks whether it still runs.
    mutable std::mutex status_mutex_;
    std::optional<ChildStatus> status_;
    std::uint64_t status_launch_number_ = 0;
    std::optional<os::ProcessIdentity> status_earlier_identity_;
    std::uint64_t launches_ = 0;  // under mutex_
    // Takes status_mutex_: the shown child, if it is the one named, becomes `state` (an exited one stays exited).
    void update_status(std::uint64_t launch_number, ChildStatus::State state,
                       const std::optional<os::ChildExit>& exit = std::nullopt,
                       std::optional<std::chrono::system_clock::time_point> ended_at = std::nullopt);
};

}  // namespace quorvan
