#pragma once

// The control API (hub/api/). It owns what a request means: the web page gate and its trusted origins, the route
// table (which method and path reach which handler, and the refusals of a method, a content type or a body), the
// content type gate, the start body's decoder, the status document, and the handing of starts and stops to threads of
// their own (blocking_work.cpp); and the control plane the hub holds (control_plane.hpp). It reads requests as the HTTP
// layer's RequestHead and answers with its Reply, and calls supervision (hub/supervision/) to verify, start and stop a
// child and to read its log and status. Beyond that it uses the hub's events and UTF-8 check (hub/), and of the
// platform only the start threads' call watch and priority (os/supervision.hpp) and text cuts (os/text.hpp). It never
// sees a socket or a connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/api/route_table.hpp"
#include "hub/api/start_params.hpp"
#include "hub/http/limits.hpp"
#include "hub/http/reply.hpp"
#include "hub/http/request_head.hpp"

namespace quorvan {

// The one request-handling path that both protocols share: the web page gate (with the pages of trusted origins
// it lets through), the route table, the start request's body rules and the handlers.

// Whether the client that asked for a piece of work still waits for it. Its connection withdraws the work when
// the client leaves (the connection ends, or the HTTP/2 stream is reset): work not yet begun is then dropped, and
// a verification in progress stops between two reads.
class WorkTicket {
public:
    void withdraw() { withdrawn_.store(true, std::memory_order_relaxed); }
    const std::atomic<bool>& withdrawn() const { return withdrawn_; }

private:
    std::atomic<bool> withdrawn_{false};
};

// What a start's verification leaves: the reply of a start that ends there, or else the launch that makes it.
struct StartStep {
    std::optional<Reply> reply;
    std::function<Reply()> launch;
};

class VerifyingThread;

// A start's verification, on the start thread it is lent (see VerifyingThread).
using VerifyStart = std::function<StartStep(const std::atomic<bool>& withdrawn, VerifyingThread& thread)>;
// The reply of a start whose verification made a call into the file that has not returned after the given time.
using AnswerUnanswered = std::function<Reply(std::chrono::milliseconds waited)>;

// A route's answer: ready now, or made by work that blocks (verifying a file, launching or ending a child) and
// therefore runs off the threads that serve HTTP (BlockingWork::run).
struct Answer {
    std::optional<Reply> reply;
    // The work, when there is one: a start's verification (and its answer should the file never answer), or a stop.
    VerifyStart verify_start;
    AnswerUnanswered unanswered;
    std::function<Reply(const std::atomic<bool>& withdrawn)> stop;
    std::shared_ptr<WorkTicket> ticket;  // with work: the connection keeps a copy to withdraw it
    std::string_view allowed_origin;     // with work: the trusted origin its reply is for (see Reply)
    // With work: whether an HTTP/1 client that ends its side of the connection (a half-close, as `nc -N` does) has
    // left, and the work is withdrawn. A start is: it changes what runs for a client that no longer reads. A stop
    // that arrived whole is carried out, and answered while the connection can still send.
    bool withdrawn_at_end_of_input = false;

    static Answer now(Reply reply) { return {std::move(reply), {}, {}, {}, {}, {}, false}; }
    static Answer start(VerifyStart verify_start, AnswerUnanswered unanswered) {
        return {std::nullopt, std::move(verify_start), std::move(unanswered), {}, std::make_shared<WorkTicket>(), {},
                true};
    }
    static Answer stopping(std::function<Reply(const std::atomic<bool>&)> stop) {
        return {std::nullopt, {}, {}, std::move(stop), std::make_shared<WorkTicket>(), {}, false};
    }
    bool ready() const { return reply.has_value(); }
};

// Starts and stops block (hashing a file, creating or ending a process), so they run on threads of their own,
// never on those that serve HTTP: `Limits::concurrent_starts` files are verified at once; at most
// `Limits::queued_starts` further starts wait their turn, and a start beyond them is answered at once with 503 and
// `busy_text`. A file whose size is not the allowed program's is read on, once open, by a thread set aside for it
// (at most `Limits::concurrent_other_size_verifications`), and a fresh start thread takes its place; so does one for
// a thread whose call into the file has not returned after `Limits::verification_stall_timeout`, whose start is
// answered as not read. While `Limits::max_stalled_verifications` threads are kept so, starts are answered busy.
// Stops, and the launch that follows a verification, run on one thread of their own, the child's. The threads are
// made with the hub, so that the service's threads are the same before and after its first start (but for those
// set aside or kept, which end once their file is done).
inline constexpr std::string_view busy_text = "The service is busy; try again";

// The answer to a start that finds the queue full.
Reply busy_reply();
bool is_busy_reply(const Reply& reply);

class BlockingWork {
public:
    explicit BlockingWork(const Limits& limits);
    BlockingWork(const BlockingWork&) = delete;
    BlockingWork& operator=(const BlockingWork&) = delete;
    ~BlockingWork();

    // Whether a start now would be refused as busy (the queue is full, or too many threads are kept by calls that
    // do not return); the start route then refuses it before reading its body.
    bool start_queue_full() const;
    // Runs the answer's work on its threads and hands its reply to `done` there; `done` is called for every
    // answer, also for work that was withdrawn (its reply then goes nowhere) or refused as busy. A start is verified
    // on a start thread; its launch then runs on the child's thread, which runs stops too, at the service's own
    // priority (the start threads run below it, and a child launched from one would inherit that), and answers from
    // there.
    void run(Answer answer, std::function<void(Reply)> done);

private:
    struct Threads;
    const std::unique_ptr<Threads> threads_;
    // Starts running or waiting on the start threads (not those set aside or answered for): each waiting start holds
    // its connection and its decoded body. Stops need no bound of their own: an HTTP/1 connection has at most one stop
    // pending and an HTTP/2 connection at most Limits::max_http2_answers_in_flight, and a stop with no child to end
    // takes no time.
    std::atomic<unsigned> starts_pending_{0};
    const unsigned most_starts_pending_;
};

// Decided on the head alone: either the answer, or the start route wants the body.
struct HeadDecision {
    std::optional<Answer> answer;
    bool reads_start_body() const { return !answer.has_value(); }
};

class Supervisor;
class LogBuffer;

// The routes of the control API over the supervisor, the log and the blocking work that the hub holds.
class ControlApi {
public:
    ControlApi(Supervisor& supervisor, LogBuffer& log, BlockingWork& work)
        : supervisor_(supervisor), log_(log), work_(work) {}

    // Decides on the head alone, once per request, in order: the web page gate, a trusted page's preflight, the route
    // (405 when no route takes the request), and for a start its content type and the room in the start queue.
    HeadDecision answer_request_head(const RequestHead& head);
    // The start route once its whole body arrived.
    Answer answer_start_body(const RequestHead& head, std::string_view body);
    // The start route when its body could not be read to its end; `cause` is the HTTP layer's description.
    Reply answer_unreadable_start_body(const RequestHead& head, std::string cause);

private:
    Answer run_route(RouteId route);
    Answer run_start(StartParams params);

    Supervisor& supervisor_;
    LogBuffer& log_;
    BlockingWork& work_;
};

// Why a request body longer than the HTTP layer's limit is refused.
std::string body_limit_description(std::size_t limit);

}  // namespace quorvan
