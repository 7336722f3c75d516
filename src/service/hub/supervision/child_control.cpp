#include "hub/supervision/child_control.hpp"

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
    const ChildRecord record = std::move(*slot.record);
    slot.record.reset();
    os::terminate_and_wait(record.process());
    forget_child();
}

std::string handle_start(const std::string& path, const std::string& arg) {
    // Verification runs outside the lock: a refused file changes nothing, and slow reads block no other request.
    Verification verification = verify_executable(path);
    if (!verification.allowed) {
        ServiceEvent refused;
        refused.kind = EventKind::start_refused;
        refused.path = path;
        refused.digest = std::move(verification.digest);
        refused.allowed_digest = allowed_digest_text();
        record_client_event(std::move(refused));
        return std::move(verification.refusal);
    }

    ChildSlot& slot = child_slot();
    // Held from ending the earlier child through the capture's start, so concurrent starts leave exactly one
    // child, and it is the recorded one.
    std::lock_guard lock(slot.mutex);
    stop_child(slot);

    std::string failure;
    if (arg.find('\0') != std::string::npos) {
        failure = "nul byte found in provided data";
    } else {
        const os::LaunchedChild launched = os::launch_child_process(verification.executable, path, arg);
        if (launched.error == 0) {
            slot.record.emplace(launched.child);
            remember_child(launched);
            start_capture(launched.stderr_reader);
            ServiceEvent event;
            event.kind = EventKind::child_launched;
            event.path = path;
            event.process_id = launched.process_id;
            record_launch_event(std::move(event));
            return {};
        }
        failure = os::os_error_text(launched.error);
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
