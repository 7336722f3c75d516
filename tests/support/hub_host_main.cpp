// Serves the control API in the foreground without a service manager, for the integration tests and the
// benchmark. Not part of what is installed.
//
//   quorvan-hub-host                  127.0.0.1:47890 with the service's own limits
//   quorvan-hub-host --port N         another port; 0 lets the system pick one. Once it listens, the host writes
//                                     "listening on 127.0.0.1:PORT" on standard output, which the tests read.
//   --head-timeout-ms N, --idle-timeout-ms N
//                                     a connection's request head and idle timeouts, so the tests see them in
//                                     milliseconds (the service's are 30 s and 60 s).
//   --max-connections N, --body-budget-bytes N, --max-head-bytes N, --max-header-fields N, --max-body-bytes N,
//   --max-chunk-size-line-bytes N, --max-unsent-output-bytes N, --max-http2-body-bytes N, --max-http2-answers N,
//   --queued-starts N
//                                     the listener's and each connection's size and count limits and the starts
//                                     that may wait for a supervision thread, lowered so the tests reach them with
//                                     a few connections and bytes.
//   --max-log-line-bytes N            where the capture cuts a long line of a child (the service's: 48 KiB), so the
//                                     tests see it cut with a few bytes.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "hub/fatal_error.hpp"
#include "hub/http/listener.hpp"
#include "hub/http/runtime.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/output_capture.hpp"
#include "os/network.hpp"

namespace {

using quorvan::ConnectionLimits;
using quorvan::ListenerSettings;

const std::map<std::string_view, std::size_t ListenerSettings::*> listener_options = {
    {"--max-connections", &ListenerSettings::max_connections},
    {"--body-budget-bytes", &ListenerSettings::request_body_budget_bytes},
};

const std::map<std::string_view, std::size_t ConnectionLimits::*> connection_options = {
    {"--max-head-bytes", &ConnectionLimits::max_request_head_bytes},
    {"--max-header-fields", &ConnectionLimits::max_request_header_fields},
    {"--max-body-bytes", &ConnectionLimits::max_request_body_bytes},
    {"--max-chunk-size-line-bytes", &ConnectionLimits::max_chunk_size_line_bytes},
    {"--max-unsent-output-bytes", &ConnectionLimits::max_unsent_output_bytes},
    {"--max-http2-body-bytes", &ConnectionLimits::max_http2_body_bytes_per_connection},
    {"--max-http2-answers", &ConnectionLimits::max_http2_answers_in_flight},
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
    quorvan::ListenerSettings settings;
    // Without options it is the service's endpoint as it is, for the benchmark and the hostile clients.
    const bool announce = argc > 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--port") {
            const long port = number_after(i, argc, argv);
            if (port > 65535) quorvan::fatal_error("error: --port takes a port number");
            settings.port = static_cast<std::uint16_t>(port);
        } else if (option == "--head-timeout-ms") {
            settings.connection.request_head_timeout = std::chrono::milliseconds(number_after(i, argc, argv));
        } else if (option == "--queued-starts") {
            settings.queued_starts = static_cast<unsigned>(number_after(i, argc, argv));
        } else if (option == "--idle-timeout-ms") {
            settings.connection.idle_timeout = std::chrono::milliseconds(number_after(i, argc, argv));
        } else if (option == "--max-log-line-bytes") {
            quorvan::set_log_line_max_bytes(static_cast<std::size_t>(number_after(i, argc, argv)));
        } else if (const auto listener_limit = listener_options.find(option);
                   listener_limit != listener_options.end()) {
            settings.*(listener_limit->second) = static_cast<std::size_t>(number_after(i, argc, argv));
        } else if (const auto limit = connection_options.find(option); limit != connection_options.end()) {
            settings.connection.*(limit->second) = static_cast<std::size_t>(number_after(i, argc, argv));
        } else {
            quorvan::fatal_error("error: unknown option " + std::string(option));
        }
    }
    if (!announce) {
        quorvan::Runtime runtime;
        quorvan::serve_control_api(runtime);
    }

    quorvan::Runtime runtime;
    quorvan::ControlListener listener(runtime, settings);
    if (const int code = listener.bind()) quorvan::fatal_error(quorvan::bind_failure_report(code, settings.port));
    quorvan::record_event_in_order(quorvan::endpoint_event(quorvan::EventKind::listening));
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(listener.port()));
    std::fflush(stdout);
    listener.serve();
}
