#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvan {

// Where the control API listens. Loopback only: the service must never be reachable from another host.
struct ControlEndpoint {
    static constexpr std::string_view address = "127.0.0.1";
    static constexpr std::uint16_t port = 47890;
    static constexpr int listen_backlog = 128;
};

// The HTTP layer's own limits, kept together so they can be reviewed in one place.
struct HttpLimits {
    static constexpr std::size_t max_request_head_bytes = 16 * 1024;
    static constexpr std::size_t max_request_header_fields = 100;
    static constexpr std::size_t max_start_body_bytes = 1024 * 1024;
    static constexpr std::uint32_t max_concurrent_http2_streams = 100;
    static constexpr std::chrono::seconds request_head_timeout{30};
    static constexpr std::chrono::seconds idle_timeout{60};
    // After a failed accept that is not about one connection (out of descriptors, say) the acceptor rests.
    static constexpr std::chrono::seconds accept_retry_delay{1};
};

}  // namespace quorvan
