#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvan {

// A shared amount (bytes of request bodies) that connections take from and give back. One that finds too little
// left is resumed once some is given back, and then tries again.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t total) : available_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` and returns true, or registers `resume` to be called (once, on the thread that gives back)
    // and returns false.
    bool take_or_wait(std::size_t bytes, std::function<void()> resume);
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);

private:
    std::mutex mutex_;
    std::size_t available_;
    std::vector<std::function<void()>> waiting_;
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

// How many connections may be open at once. The acceptor asks before each accept; a closing connection makes
// room and resumes an acceptor that waits. At the cap, connections that idle between requests are closed, the
// longest idle first, so that a new client is served while the others only idled.
class ConnectionGate {
public:
    // A connection the gate may close when it idles.
    class Member {
    public:
        // When it last became idle between requests (steady clock ticks), or 0 while it is not idle. Set by the
        // connection's own thread, read by the gate's.
        std::atomic<std::int64_t> idle_since{0};

        // The member, kept alive, or null once it is ending. Called under the gate's lock.
        virtual std::shared_ptr<Member> claim() = 0;
        // Ends the connection if it still idles; otherwise asks the gate to make room again. Any thread.
        virtual void close_if_idle() = 0;

    protected:
        ~Member() = default;

    private:
        friend class ConnectionGate;
        std::list<Member*>::iterator position_;
        bool joined_ = false;
    };

    explicit ConnectionGate(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Counts a connection in and returns true, or registers `resume` for when one leaves and returns false.
    bool enter_or_wait(std::function<void()> resume);
    void leave();
    // A new client waits in the backlog while the acceptor waits for room: idle connections are closed for it, now
    // or as they become idle. Without such a client, no connection is closed for room.
    void client_waits();

    void join(Member& member);
    void part(Member& member);
    // Whether a new client waits for room: a connection that becomes idle then calls make_room.
    bool waiting() const { return waiting_flag_.load(std::memory_order_relaxed); }
    // Closes the longest idle connections (up to 32 at once) if a new one waits.
    void make_room();

private:
    std::mutex mutex_;
    const std::size_t capacity_;
    std::size_t open_ = 0;
    std::function<void()> waiting_;
    std::atomic<bool> waiting_flag_{false};
    std::list<Member*> members_;
};

}  // namespace quorvan
