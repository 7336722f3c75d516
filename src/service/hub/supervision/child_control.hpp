#pragma once

// Supervision (hub/supervision/). It owns the one child: verifying a file against the allowed digest,
// launching the child and ending it, and capturing its standard error into the log of its last lines. It keeps
// the child's record across restarts of the service (child_record_store.hpp). It calls the platform's process
// layer (os/supervision.hpp, os/child_record.hpp) and writes the service's events (hub/service_events.hpp); it
// knows nothing of HTTP.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "hub/supervision/output_capture.hpp"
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

// At most one recorded child, process-wide, guarded by its mutex. Lock order: ChildSlot before LogBuffer.
struct ChildSlot {
    std::mutex mutex;
    std::optional<ChildRecord> record;
};

ChildSlot& child_slot();

// Ends the recorded child and its group, if any, waits for its end, lets its capture log what the child left in
// the pipe and end, and forgets it; with none, the child an earlier run of the service left running, if it still
// runs. The caller holds the slot's lock.
void stop_child(ChildSlot& slot);

// The start request: verifies the file, ends the earlier child, launches the new one and captures its standard
// error. Returns the reply text: empty when launched, else the refusal or the launch failure text. Once
// `withdrawn` is set (its client left), the start stops where it stands, before the earlier child is ended, and
// changes nothing.
std::string handle_start(const std::string& path, const std::string& arg, const std::atomic<bool>* withdrawn = nullptr);

// The stop request: ends the recorded child, if any. Always answers with the empty text.
std::string handle_stop();

}  // namespace quorvan
