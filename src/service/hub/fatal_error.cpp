#include "hub/fatal_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "os/event_log.hpp"

namespace quorvan {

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
    std::_Exit(EXIT_FAILURE);
}

void report_internal_faults() {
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
