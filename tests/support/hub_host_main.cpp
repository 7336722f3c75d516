// Serves the control API in the foreground without a service manager, for the integration tests and the
// benchmark. Not part of what is installed.
//
//   quorvan-hub-host                  127.0.0.1:47890 with the service's own limits
//   quorvan-hub-host --port N         another port; 0 lets the system pick one. Once it listens, the host writes
//                                     "listening on 127.0.0.1:PORT" on standard output, which the tests read.
//   --head-timeout-ms N, --idle-timeout-ms N
//                                     a connection's request head and idle timeouts, so the tests see them in
//                                     milliseconds (the service's are 30 s and 60 s).
//   --body-timeout-ms N, --stall-timeout-ms N, --slow-grace-ms N, --least-bytes-per-second N
//                                     how long a whole body may take, how long a body or an answer may stall, and
//                                     when a connection counts as slow (the service's: 30 s, 10 s, 0.25 s, 1 KiB/s).
//   --max-connections N, --body-budget-bytes N, --max-head-bytes N, --max-header-fields N, --max-body-bytes N,
//   --max-chunk-size-line-bytes N, --max-unsent-output-bytes N, --max-http2-body-bytes N, --max-http2-answers N,
//   --queued-starts N, --concurrent-starts N, --answer-budget-bytes N
//                                     the listener's and each connection's size and count limits, the starts
//                                     that may wait for a supervision thread and those verified at once (each may
//                                     add a reader thread for a large file), lowered so the tests reach them with
//                                     a few connections and bytes.
//   --max-verified-file-bytes N, --concurrent-other-size-verifications N, --verification-stall-timeout-ms N,
//   --max-stalled-verifications N    the largest file a start reads, the files of another size than the allowed
//                                     one read at once, how long a call into a file may take, and the threads such
//                                     calls may keep, so that the tests reach them with small files and short waits.
//   --start-thread-file-size N        the size of a file read on a start thread as the allowed program's would be
//                                     (the service's: that program's size), so that a large sparse file of that size
//                                     holds a start thread for as long as a test needs.
//   --max-worker-threads N            the threads that serve HTTP (the service's: one per processor, at most 2), for
//                                     the benchmarks.
//   --max-log-line-bytes N            where the capture cuts a long line of a child (the service's: 48 KiB), so the
//                                     tests see it cut with a few bytes.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "hub/fatal_error.hpp"
#include "hub/hub.hpp"
#include "os/network.hpp"
#include "os/process_limits.hpp"

namespace {

using quorvan::Limits;

// The limits the tests lower, each by the option that names it; a timeout's number is in milliseconds.
using LimitField = std::variant<std::size_t Limits::*, unsigned Limits::*, std::chrono::milliseconds Limits::*>;
const std::map<std::string_view, LimitField> limit_options = {
    {"--max-connections", &Limits::max_connections},
    {"--body-budget-bytes", &Limits::request_body_budget_bytes},
    {"--max-head-bytes", &Limits::max_request_head_bytes},
    {"--max-header-fields", &Limits::max_request_header_fields},
    {"--max-body-bytes", &Limits::max_request_body_bytes},
    {"--max-chunk-size-line-bytes", &Limits::max_chunk_size_line_bytes},
    {"--max-unsent-output-bytes", &Limits::max_unsent_output_bytes},
    {"--max-http2-body-bytes", &Limits::max_http2_body_bytes_per_connection},
    {"--max-http2-answers", &Limits::max_http2_answers_in_flight},
    {"--max-log-line-bytes", &Limits::max_log_line_bytes},
    {"--queued-starts", &Limits::queued_starts},
    {"--concurrent-starts", &Limits::concurrent_starts},
    {"--max-verified-file-bytes", &Limits::max_verified_file_bytes},
    {"--concurrent-other-size-verifications", &Limits::concurrent_other_size_verifications},
    {"--verification-stall-timeout-ms", &Limits::verification_stall_timeout},
    {"--max-stalled-verifications", &Limits::max_stalled_verifications},
    {"--max-worker-threads", &Limits::max_worker_threads},
    {"--head-timeout-ms", &Limits::request_head_timeout},
    {"--idle-timeout-ms", &Limits::idle_timeout},
    {"--body-timeout-ms", &Limits::request_body_timeout},
    {"--stall-timeout-ms", &Limits::stall_timeout},
    {"--slow-grace-ms", &Limits::slow_grace},
    {"--start-thread-file-size", &Limits::start_thread_file_size},
    {"--least-bytes-per-second", &Limits::least_bytes_per_second},
    {"--answer-budget-bytes", &Limits::unsent_answer_budget_bytes},
};

long number_after(int& index, int argc, char** argv) {
    const std::string_view option = argv[index];
    if (++index >= argc) quorvan::fatal_error("error: " + std::string(option) + " needs a value");
    const std::string_view text = argv[index];
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        quorvan::fatal_error("error: " + std::string(option) + " takes a number, not " + std::string(text));
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    quorvan::report_internal_faults();
    // As the service does, so that the hostile clients meet the same heap.
    quorvan::os::bound_heap_address_space();
    Limits limits;
    std::uint16_t port = quorvan::ControlEndpoint::port;
    // Without options it is the service's endpoint as it is, for the benchmark and the hostile clients.
    const bool announce = argc > 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--port") {
            const long number = number_after(i, argc, argv);
            if (number > 65535) quorvan::fatal_error("error: --port takes a port number");
            port = static_cast<std::uint16_t>(number);
        } else if (const auto limit = limit_options.find(option); limit != limit_options.end()) {
            const long number = number_after(i, argc, argv);
            std::visit(
                [&](auto field) {
                    using Value = std::remove_reference_t<decltype(limits.*field)>;
                    limits.*field = static_cast<Value>(number);
                },
                limit->second);
        } else {
            quorvan::fatal_error("error: unknown option " + std::string(option));
        }
    }
    // No start thread would leave every start waiting for ever.
    if (limits.concurrent_starts == 0) quorvan::fatal_error("error: --concurrent-starts takes at least 1");
    if (limits.verification_stall_timeout.count() == 0)
        quorvan::fatal_error("error: --verification-stall-timeout-ms takes at least 1");
    auto& hub = *new quorvan::Hub(limits, port);
    if (!announce) quorvan::serve_control_api(hub);

    if (const std::error_code code = hub.listener.bind())
        quorvan::fatal_error(quorvan::bind_failure_report(code, port));
    hub.control.events.record_in_order(quorvan::endpoint_event(quorvan::EventKind::listening));
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(hub.listener.port()));
    std::fflush(stdout);
    hub.listener.serve();
}
