#pragma once

// Supervision (hub/supervision/). It owns the one child: verifying a file against the allowed digest,
// launching the child and ending it, and capturing its standard error into the log of its last lines. It keeps
// the child's record across restarts of the service (child_record_store.hpp). It calls the platform's process
// layer (os/supervision.hpp, os/child_record.hpp) and writes the service's events (hub/service_events.hpp); it
// knows nothing of HTTP.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/verification.hpp"
#include "os/output_keeper.hpp"
#include "os/supervision.hpp"

namespace quorvan {

// What the service keeps of a child it started: its owned handles and the capture of its standard error.
// Destroying the record closes the handles; it never ends the process.
class ChildRecord {
public:
    explicit ChildRecord(os::ChildProcess process) : process_(process) {}
    ChildRecord(ChildRecord&& other) noexcept
        : process_(std::exchange(other.process_, {})), capture_(std::move(other.capture_)) {}
    ChildRecord& operator=(ChildRecord&&) = delete;
    ~ChildRecord() { os::close_child(process_); }

    const os::ChildProcess& process() const { return process_; }
    OutputCapture& capture() { return capture_; }

private:
    os::ChildProcess process_;
    OutputCapture capture_;
};

class LogBuffer;
class ServiceEvents;

// The one child: at most one record, guarded by its lock, and the requests that change it. The hub holds the
// service's one supervisor. Lock order: the child's lock before the log's.
class Supervisor {
public:
    // `log` takes launch failures and, through the capture, the child's lines cut at `line_max` bytes; `events`
    // takes the launches and refusals. Both outlive the supervisor.
    // `max_file_bytes` bounds the files a start reads (Limits::max_verified_file_bytes); a file of
    // `start_thread_file_size` stays on its start thread (Limits::start_thread_file_size).
    Supervisor(LogBuffer& log, ServiceEvents& events, std::size_t line_max, std::uint64_t max_file_bytes,
               std::uint64_t start_thread_file_size = 0)
        : log_(log),
          events_(events),
          log_line_max_bytes_(line_max),
          max_file_bytes_(max_file_bytes),
          start_thread_file_size_(start_thread_file_size) {
        // Made before the connection gate counts the descriptors the process holds, which then include this one.
        os::prepare_output_keepers();
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // What a start's verification decided: the reply text of a start that ends there (the refusal; empty once
    // withdrawn), or, when `launch` is set, the launch that continues it.
    struct StartVerdict {
        std::string text;
        std::function<std::string()> launch;
        bool busy = false;  // not read: the start is to be answered busy
    };

    // The start request, in two steps, so that the launch can run on another thread than the verification: a child
    // inherits the priority of the thread that launches it. begin_start() verifies the file; the launch it returns
    // ends the earlier child, launches the new one, captures its standard error and returns the reply text: empty
    // when launched, else the launch failure text. Once `withdrawn` is set (its client left), the start stops where
    // it stands, before the earlier child is ended, and changes nothing; `withdrawn` must outlive the launch.
    // `thread`, when given, is the start thread that verifies (verification.hpp).
    StartVerdict begin_start(const std::string& path, const std::string& arg,
                             const std::atomic<bool>* withdrawn = nullptr, VerifyingThread* thread = nullptr);
    // The refusal text of a start whose verification made a call into the file that has not returned after
    // `waited`, with its event; the start threads answer it while the kernel keeps the thread that verifies.
    std::string refuse_unanswered(const std::string& path, std::chrono::milliseconds waited);
    // Both steps on the calling thread; returns the reply text.
    std::string handle_start(const std::string& path, const std::string& arg,
                             const std::atomic<bool>* withdrawn = nullptr);

    // The stop request: ends the recorded child, if any. Always answers with the empty text.
    std::string handle_stop();

    // Once, as the service starts: when the child an earlier run recorded still runs, takes its standard error over
    // from its keeper, with what the keeper read meanwhile (os/output_keeper.hpp), and captures it on. That child is
    // still ended at this run's first start or stop, and its keeper with it. Waits at most keeper_handover_timeout.
    void adopt_output_of_earlier_run();

private:
    // Ends the recorded child and its group, if any, waits for its end, lets its capture log what the child left in
    // the pipe and end, and forgets it; with none, the child an earlier run of the service left running, if it still
    // runs. The caller holds mutex_.
    void stop_child();
    std::string launch(const Verification& verification, const std::string& path, const std::string& arg);
    void report_failure(const std::string& path, const std::string& failure);
    std::string refuse(const std::string& path, Verification& verification);

    LogBuffer& log_;
    ServiceEvents& events_;
    const std::size_t log_line_max_bytes_;
    const std::uint64_t max_file_bytes_;
    const std::uint64_t start_thread_file_size_;
    std::mutex mutex_;
    std::optional<ChildRecord> record_;
    // The capture of the child an earlier run left running, from its keeper's hand-over; finished when that child is
    // ended.
    OutputCapture earlier_capture_;
};

}  // namespace quorvan
