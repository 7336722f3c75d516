#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/supervision/output_capture.hpp"
#include "hub/supervision/supervision_limits.hpp"

namespace quorvan {

// Where the control API listens. Loopback only: the service must never be reachable from another host.
struct ControlEndpoint {
    static constexpr std::string_view address = "127.0.0.1";
    static constexpr std::uint16_t port = 47890;
    // Clients waiting to be accepted, as the kernel holds them (Linux clamps it to net.core.somaxconn, 4096 by
    // default). Well over the connection cap, so that thousands of connections opened at once all wait here, where
    // the gate can close idle ones for them. A full queue makes the kernel drop handshakes: a client then holds
    // connections the service never sees and cannot close, which come back as a burst once it writes on or closes
    // them, and a new client's SYN that meets such a burst waits a second for its retransmission.
    static constexpr int listen_backlog = 4096;
};

// The limits and timeouts a host gives the service, kept together so they can be reviewed in one place. Every local
// process is a client, so each of them bounds what one client, or many together, can make the service hold or do.
// The service runs with these values; the host gives them to the hub, which keeps a copy and hands it to the listener
// and each connection by reference, and only the test host lowers some, so that each is tested in milliseconds and a
// few bytes. The bounds no host chooses (the log's, the capture's, the events') are defined beside what they bound;
// docs/architecture.md says where each lives.
struct Limits {
    std::size_t max_request_head_bytes = 16 * 1024;
    std::size_t max_request_header_fields = 100;
    // Any request body: the start route's is read, any other route's is discarded, both up to this length.
    std::size_t max_request_body_bytes = 1024 * 1024;
    // A chunk's size line with its extensions. The parser holds such a line, and the last chunk with its whole
    // trailer, until they end; the line is bounded by this, the trailer by the head's bytes and fields.
    std::size_t max_chunk_size_line_bytes = 4 * 1024;
    std::chrono::milliseconds request_head_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Every phase of a request is bounded in time, so that a client cannot hold a connection by trickling: a
    // request body arrives whole within `request_body_timeout`; a body that pauses, or an answer of which the client
    // takes nothing, for `stall_timeout` ends the connection (on HTTP/2 a stalled body resets its stream).
    std::chrono::milliseconds request_body_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(10);
    // A connection that has spent longer than `slow_grace` in its phase (a request arriving, an answer leaving)
    // and moved fewer than `least_bytes_per_second` on average is slow: at the connection cap, and when a shared
    // budget is spent, slow connections give way first. A client on the loopback moves a request or an answer in
    // far less than the grace.
    std::chrono::milliseconds slow_grace = std::chrono::milliseconds(250);
    std::size_t least_bytes_per_second = 1024;
    // After a failed accept that is not about one connection (out of descriptors, say) the acceptor rests.
    std::chrono::milliseconds accept_retry_delay = std::chrono::seconds(1);

    // Threads that serve HTTP: one per processor, at most this many. The clients of a loopback service share its
    // processors; with more workers each holds so few connections that nearly every request wakes a sleeping thread
    // (measured on 15 processors, 64 connections: 2 workers served 255,000 pings a second, 4 202,000, 15 121,000),
    // and every worker costs its stack and its reactor's descriptors.
    unsigned max_worker_threads = 2;

    // Open connections at most; beyond it new ones wait in the listen backlog. Lowered to what the descriptor
    // limit allows after `descriptor_reserve`, which keeps a start (file, pipe, child) possible at the cap.
    std::size_t max_connections = 1024;
    std::size_t descriptor_reserve = 32;

    // Request bodies held in memory by all connections together. When it is spent, connections stop reading
    // bodies until some are released, rather than failing requests.
    std::size_t request_body_budget_bytes = 16 * 1024 * 1024;
    // Answers wait unsent up to about this much per connection; then no further request is parsed (HTTP/1) or
    // framed (HTTP/2) until the client reads.
    std::size_t max_unsent_output_bytes = 64 * 1024;
    // Bytes of answers made and not yet taken by the clients' sockets, all connections together: a rendered log
    // body counts once for all the answers that carry it, and each connection's own unsent bytes are added. When it
    // is spent, a new log answer waits (its connection stops reading) and the oldest slow readers are closed; a
    // connection with more than a little unsent of its own makes no further answers.
    std::size_t unsent_answer_budget_bytes = 24 * 1024 * 1024;

    // After an answer that ends the connection while request bytes may still be in flight, the service stops
    // sending, then reads and discards for at most this long and this much before it closes, so that a client
    // that writes its whole request first still reads the answer instead of a reset.
    std::chrono::milliseconds lingering_time = std::chrono::seconds(5);
    std::size_t lingering_bytes = 8 * 1024 * 1024;

    // HTTP/2.
    std::uint32_t max_concurrent_http2_streams = 100;
    // Request bodies one HTTP/2 connection may hold, whatever its streams' windows say.
    std::size_t max_http2_body_bytes_per_connection = 2 * 1024 * 1024;
    // Streams whose answers are made but not yet sent; further requests wait before their route runs.
    std::size_t max_http2_answers_in_flight = 8;
    // Abuse bounds given to nghttp2 explicitly rather than left to the linked version's defaults.
    std::size_t max_http2_outbound_acks = 1000;   // unsent PING/SETTINGS acknowledgements
    std::size_t max_http2_settings_entries = 32;  // per SETTINGS frame
    std::uint64_t http2_reset_burst = 1000;       // stream resets, then this many per second:
    std::uint64_t http2_resets_per_second = 33;
    std::size_t max_http2_continuations = 8;  // CONTINUATION frames per header block
    std::size_t http2_header_table_bytes = 4096;

    // Starts block (hashing a file, creating a process), so they run on threads of their own: this many files are
    // verified at once, and at most `queued_starts` further starts wait their turn; a start beyond them is
    // answered at once with 503.
    unsigned concurrent_starts = 2;
    unsigned queued_starts = 8;

    // A line of the child's standard error longer than this (in bytes as logged) becomes several log entries, as
    // journald cuts lines longer than its LineMax. Not below the capture's shortest_log_line_max_bytes. The capture
    // defines the service's value, its own default for a capture made without these limits.
    std::size_t max_log_line_bytes = log_line_max_bytes;

    // Verification. Every local process may name any file, and only the allowed program is worth reading whole.
    // A start reads no more of a file than its size when it was opened, and refuses unread a file larger than this:
    // the programs the service allows are a few MiB (the companion, the test child), so 512 MiB is far above any
    // real one, and it bounds what a start reads to about a third of a second of hashing here.
    std::uint64_t max_verified_file_bytes = std::uint64_t{512} << 20;
    // A file whose size differs from the allowed program's cannot be it: its reading leaves the start threads to
    // starts that may be the allowed one, on a thread of its own, at most this many at once; a start of such a file
    // beyond them is answered 503 at once.
    unsigned concurrent_other_size_verifications = 2;
    // A call into the file (open, size, the access check, read) that has not returned after this long is a filesystem
    // that does not answer (a FUSE daemon that never replies): the start is answered as not read and a fresh thread
    // takes the place of the one the kernel keeps. A local disk answers within this even when it must spin up first.
    std::chrono::milliseconds verification_stall_timeout = std::chrono::seconds(3);
    // Threads the kernel keeps so, at most: each holds its stack until its call returns. While this many are kept,
    // every start is answered 503 at once.
    unsigned max_stalled_verifications = 4;
    // The size of a file that may be the allowed program, and so is read on a start thread: 0 for the allowed
    // program's own, which the build knows. Only the test host names another, so that its tests can hold the start
    // threads with a file as slow to read as they need.
    std::uint64_t start_thread_file_size = 0;

    // The child. A stop, or a start that ends the earlier child, waits this long for the child it has just told to
    // end: a killed process is gone within milliseconds, unless the system keeps it in an uninterruptible wait (a
    // filesystem that does not answer). Such a child stays recorded as ending; the stop is answered, a start is
    // answered 503, and each later start or stop tells it again without waiting.
    std::chrono::milliseconds child_end_wait = std::chrono::seconds(1);
    // A child that ends on its own within this of its launch did not keep running: its end is an event of its own,
    // a warning, right after the launch's.
    std::chrono::milliseconds early_exit_window = std::chrono::seconds(1);

    SupervisionLimits supervision() const {
        return {max_log_line_bytes, max_verified_file_bytes, start_thread_file_size, child_end_wait, early_exit_window};
    }
};

}  // namespace quorvan
