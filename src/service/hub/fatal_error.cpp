#include "hub/fatal_error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "os/event_log.hpp"
#include "os/system_error.hpp"

namespace quorvan {

namespace {

std::atomic<void (*)()> before_exit{nullptr};

}  // namespace

std::string start_failure_report(std::string_view step, std::string_view reason) {
    std::string report = "Error: ";
    report.append(step).append(" failed: ").append(reason);
    return report;
}

void set_before_exit(void (*last_step)()) { before_exit.store(last_step); }

void fatal_error(std::string_view report) {
    std::string line(report);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Written at once and from this thread: the process ends right after. The line is out first, should the
    // log be what failed.
    try {
        ServiceEvent event;
        event.kind = EventKind::fatal_error;
        event.error = std::string(report);
        os::write_event(event);
    } catch (...) {
        // Out of memory, say: the line is out, and the process ends as it would have.
    }
    if (void (*const last_step)() = before_exit.load()) last_step();
    std::_Exit(EXIT_FAILURE);
}

void report_internal_faults() {
    os::set_fault_handler(fatal_error);
    std::set_terminate([] {
        std::string report = "fatal error: ";
        try {
            if (const std::exception_ptr escaped = std::current_exception()) std::rethrow_exception(escaped);
            report += "terminate called without an exception";
        } catch (const std::exception& e) {
            report += e.what();
        } catch (...) {
            report += "unknown exception";
        }
        fatal_error(report);
    });
}

}  // namespace quorvan
