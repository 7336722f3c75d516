// Serves the control API in the foreground without a service manager, for the integration tests and the
// benchmark. Not part of what is installed.
//
//   quorvan-hub-host                  127.0.0.1:47890 with the service's own limits
//   quorvan-hub-host --port N         another port; 0 lets the system pick one. Once it listens, the host writes
//                                     "listening on 127.0.0.1:PORT" on standard output, which the tests read.
//   --head-timeout-ms N, --idle-timeout-ms N
//                                     a connection's request head and idle timeouts, so the tests see them in
//                                     milliseconds (the service's are 30 s and 60 s).

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "control_api.hpp"
#include "fatal_error.hpp"
#include "runtime.hpp"
#include "service_events.hpp"

namespace {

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
            settings.timeouts.request_head = std::chrono::milliseconds(number_after(i, argc, argv));
        } else if (option == "--idle-timeout-ms") {
            settings.timeouts.idle = std::chrono::milliseconds(number_after(i, argc, argv));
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
    quorvan::record_event_now(quorvan::endpoint_event(quorvan::EventKind::listening));
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(listener.port()));
    std::fflush(stdout);
    listener.serve();
}
