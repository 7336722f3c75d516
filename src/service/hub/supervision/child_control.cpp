#include "hub/supervision/child_control.hpp"

#include "hub/fatal_error.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/child_record_store.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/verification.hpp"
#include "os/system_error.hpp"

namespace quorvan {

ChildSlot& child_slot() {
    // Never destroyed: a stop of the service ends the process wherever it stands.
    static ChildSlot* const instance = new ChildSlot;
    return *instance;
}

void stop_child(ChildSlot& slot) {
    if (!slot.record) {
        end_child_of_earlier_run();
        return;
    }
    ChildRecord record = std::move(*slot.record);
    slot.record.reset();
    os::terminate_and_wait(record.process());
    forget_child();
    // After the child's end, so that its last lines are in the pipe; before the next start, so that no line of it
    // or of what it started comes after that start's lines.
    record.capture().finish();
}

std::string handle_start(const std::string& path, const std::string& arg, const std::atomic<bool>* withdrawn) {
    // Verification runs outside the lock: a refused file changes nothing, and slow reads block no other request.
    Verification verification = verify_executable(path, withdrawn);
    if (verification.abandoned) return {};
    if (!verification.allowed) {
        ServiceEvent refused;
        refused.kind = EventKind::start_refused;
        refused.path = path;
        refused.digest = std::move(verification.digest);
        refused.error = std::move(verification.unread_reason);
        refused.allowed_digest = allowed_digest_text();
        record_client_event(std::move(refused));
        return std::move(verification.refusal);
    }

    ChildSlot& slot = child_slot();
    // Held from ending the earlier child through the capture's start, so concurrent starts leave exactly one
    // child, and it is the recorded one.
    std::lock_guard lock(slot.mutex);
    // Nobody waits for this start any more: the running child stays.
    if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) return {};
    stop_child(slot);

    std::string failure;
    if (arg.find('\0') != std::string::npos) {
        failure = "nul byte found in provided data";
    } else {
        const os::LaunchedChild launched = os::launch_child_process(verification.executable, path, arg);
        if (os::is_fault(launched.error)) fatal_error("fatal error: " + launched.error.message());
        std::error_code error = launched.error;
        if (!error) {
            ChildRecord record(launched.child);
            error = os::system_error(record.capture().start(launched.stderr_reader));
            if (!error) {
                slot.record.emplace(std::move(record));
                remember_child(launched);
                ServiceEvent event;
                event.kind = EventKind::child_launched;
                event.path = path;
                event.process_id = launched.process_id;
                record_launch_event(std::move(event));
                return {};
            }
            // A child whose output nobody would read is not left running: the launch fails.
            os::terminate_and_wait(record.process());
        }
        failure = os::os_error_text(error);
    }
    push_log(failure);
    ServiceEvent event;
    event.kind = EventKind::launch_failed;
    event.path = path;
    event.error = failure;
    record_client_event(std::move(event));
    return failure;
}

std::string handle_stop() {
    ChildSlot& slot = child_slot();
    std::lock_guard lock(slot.mutex);
    stop_child(slot);
    return {};
}

}  // namespace quorvan
