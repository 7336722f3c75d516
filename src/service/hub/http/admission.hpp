#pragma once

// What connections share, and who gives way when it runs out: the connection cap (ConnectionGate), the bytes of
// request bodies (MemoryBudget) and the bytes of answers not yet sent (AnswerMemory). Every local process is a
// client, so no bound may be taken whole by one of them: where a shared bound is reached, the connections that
// hold it without using it (idle, or slow in their phase) are closed first.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvan {

// A shared amount (bytes of request bodies) that connections take from and give back. One that finds too little
// left is resumed once some is given back, and then tries again; the budget then asks its relief (the gate) to
// close the holder that gives way.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t total) : available_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Called, outside the lock, each time a connection finds the budget spent, with what the waiting connections
    // want beyond what is left.
    void set_relief(std::function<void(std::size_t wanted)> relief) { relief_ = std::move(relief); }

    // Takes `bytes` and returns true, or registers `resume` to be called (once, on the thread that gives back, when
    // `bytes` are there) and returns false. A waiter whose `owner` (when given) has ended is dropped unresumed, so that
    // clients that come and go while the budget is spent leave nothing behind.
    bool take_or_wait(std::size_t bytes, std::function<void()> resume, std::weak_ptr<const void> owner = {});
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);
    // Asks the relief again, for a waiter that has waited its grace.
    void relieve();

private:
    struct Waiter {
        std::size_t bytes;
        std::function<void()> resume;
        std::weak_ptr<const void> owner;
        bool owned;
    };
    void drop_ended_waiters_locked();
    std::mutex mutex_;
    std::size_t available_;
    std::vector<Waiter> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::function<void(std::size_t)> relief_;
};

// Empties a collected start body. Its storage stays for the connection's next body, unless a large body made it
// large: a megabyte should not stay reserved for the rest of a long connection.
void clear_start_body(std::string& body);

// Bytes taken from a budget, given back on destruction or release.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { release(); }

    void add(MemoryBudget& budget, std::size_t bytes) {
        budget_ = &budget;
        bytes_ += bytes;
    }
    std::size_t bytes() const { return bytes_; }
    void release();

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

// Bytes of answers made and not yet taken by the clients' sockets, all connections together. A shared body (a
// rendered log) counts once, however many answers carry it, from the first answer that holds it to the last; a
// connection's own unsent bytes are added as the connection reports them. A new shared body that does not fit
// waits: its connection is resumed once some is released, and the relief (the gate) closes slow readers.
class AnswerMemory {
public:
    explicit AnswerMemory(std::size_t total) : total_(total) {}
    AnswerMemory(const AnswerMemory&) = delete;
    AnswerMemory& operator=(const AnswerMemory&) = delete;

    void set_relief(std::function<void()> relief) { relief_ = std::move(relief); }

    // Holds `body` for one more answer and returns true (at once if another answer holds it already), or registers
    // `resume` and returns false; a waiter whose `owner` (when given) has ended is dropped unresumed. Each true is
    // matched by one release of the same body.
    bool hold_or_wait(const std::shared_ptr<const std::string>& body, std::function<void()> resume,
                      std::weak_ptr<const void> owner = {});
    void release(const std::shared_ptr<const std::string>& body);
    // A connection's own unsent bytes changed from `before` to `after`. Connections report them in whole pieces of
    // `own_bytes_piece` (rounded down), so that the usual small answer costs no shared counter.
    void own_bytes_changed(std::size_t before, std::size_t after);
    static constexpr std::size_t own_bytes_piece = 4 * 1024;
    // Whether the bound is reached: connections then make no further answers while they hold more than a little unsent
    // of their own (the transport's own bound).
    bool spent() const { return used_.load(std::memory_order_relaxed) >= total_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    void released(std::size_t bytes);

    const std::size_t total_;
    std::atomic<std::size_t> used_{0};
    std::mutex mutex_;
    std::unordered_map<const std::string*, std::size_t> holders_;
    struct Waiter {
        std::function<void()> resume;
        std::weak_ptr<const void> owner;
        bool owned;
    };
    std::vector<Waiter> waiting_;
    std::atomic<bool> has_waiting_{false};
    std::function<void()> relief_;
};

// The phase a connection is in, as the gate judges it: only phases that the client paces can be slow.
enum class ConnectionPhase : std::uint8_t {
    service,  // the service is making its answer, or waits for a budget: the client is not late
    idle,     // between requests, or draining after its last answer
    request,  // a request head or body is arriving
    answer,   // an answer is leaving, or waits for the client's window
};

// How long is long, for the gate's choices. A connection is slow in its phase when it has been in it longer than
// the grace and either moved nothing for longer than the grace or fewer than the least bytes a second on average.
struct SlownessRule {
    std::chrono::steady_clock::duration grace = std::chrono::milliseconds(250);
    std::size_t least_bytes_per_second = 1024;
};

// How many connections may be open at once, and which give way when a shared bound is reached. The acceptor asks
// before each accept; a closing connection makes room and resumes an acceptor that waits. At the cap, connections
// are closed for a new client, up to 32 at once: first those that idle (the longest idle first), then those slow in
// their phase (the slowest first). A connection that makes progress, one within the grace of its phase, and one
// waiting for the service are never closed for room; the acceptor asks again while a client waits.
class ConnectionGate {
public:
    using Ticks = std::int64_t;  // steady clock ticks; 0 means "not set"
    static Ticks ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

    // A connection the gate may close. Its fields are set by the connection's own thread and read by the gate's.
    class Member {
    public:
        std::atomic<Ticks> idle_since{0};  // when it became idle, 0 while it is not
        std::atomic<ConnectionPhase> phase{ConnectionPhase::service};
        std::atomic<Ticks> phase_since{0};          // when its current phase began
        std::atomic<std::uint64_t> phase_bytes{0};  // what the client moved in it
        std::atomic<Ticks> progress_at{0};          // when it last moved a byte in it (or when it began)
        std::atomic<std::size_t> body_bytes_held{0};
        std::atomic<Ticks> body_progress_at{0};  // when its held body last grew

        // The member, kept alive, or null once it is ending. Called under the gate's lock.
        virtual std::shared_ptr<Member> claim() = 0;
        // Ends the connection if it is still in the phase it was chosen in (`phase_since`, or idle when 0), and
        // otherwise asks the gate to make room again. Any thread.
        virtual void close_for_room(Ticks phase_since) = 0;
        // Ends the connection. Any thread.
        virtual void close_to_relieve() = 0;

    protected:
        ~Member() = default;

    private:
        friend class ConnectionGate;
        std::list<Member*>::iterator position_;
        bool joined_ = false;
    };

    explicit ConnectionGate(std::size_t capacity, SlownessRule rule = {})
        : capacity_(capacity == 0 ? 1 : capacity), rule_(rule) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Counts a connection in and returns true, or registers `resume` for when one leaves and returns false.
    bool enter_or_wait(std::function<void()> resume);
    void leave();
    // A new client waits in the backlog while the acceptor waits for room: connections are closed for it, now or as
    // they become idle. Without such a client, no connection is closed for room.
    void client_waits();

    void join(Member& member);
    void part(Member& member);
    // Whether a new client waits for room: a connection that becomes idle then calls make_room.
    bool waiting() const { return waiting_flag_.load(std::memory_order_relaxed); }
    // Closes connections for a waiting client, as the class comment says.
    void make_room();

    // The body budget is spent and waiters want `wanted` more: the connections that hold the most of it, without
    // progress past the grace, are closed until what they hold covers it (the longest stalled first among equals),
    // up to 256 at once.
    void relieve_body_budget(std::size_t wanted);
    // The answer memory is spent: readers that are slow past the grace are closed, the oldest first, up to 8.
    void relieve_answer_memory();

    // The choices themselves, on a snapshot of the members, for the gate and its tests.
    struct Candidate {
        Member* member;
        ConnectionPhase phase;
        Ticks idle_since, phase_since, progress_at, body_progress_at;
        std::uint64_t phase_bytes;
        std::size_t body_bytes_held;
    };
    struct Choice {
        Member* member;
        Ticks phase_since;  // 0 when chosen as idle
    };
    static std::vector<Choice> choose_for_room(std::vector<Candidate> candidates, Ticks now, const SlownessRule& rule,
                                               std::size_t most);
    static std::vector<Member*> choose_body_holders(std::vector<Candidate> candidates, Ticks now,
                                                    const SlownessRule& rule, std::size_t wanted, std::size_t most);
    static std::vector<Member*> choose_slow_readers(std::vector<Candidate> candidates, Ticks now,
                                                    const SlownessRule& rule, std::size_t most);

private:
    std::vector<Candidate> snapshot_locked() const;
    static bool relief_due(std::atomic<Ticks>& last, Ticks now);
    // Closes the members `choose` picks from a snapshot, unless the last relief of this kind was a moment ago.
    template <class Choose>
    void relieve(std::atomic<Ticks>& last, Choose choose);

    std::mutex mutex_;
    const std::size_t capacity_;
    const SlownessRule rule_;
    std::size_t open_ = 0;
    std::function<void()> waiting_;
    std::atomic<bool> waiting_flag_{false};
    std::list<Member*> members_;
    std::atomic<Ticks> last_body_relief_{0};
    std::atomic<Ticks> last_answer_relief_{0};
};

}  // namespace quorvan
