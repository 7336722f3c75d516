#include "hub/http/admission.hpp"

#include <algorithm>
#include <utility>

namespace quorvan {

bool MemoryBudget::take_or_wait(std::size_t bytes, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (bytes <= available_) {
        available_ -= bytes;
        return true;
    }
    waiting_.push_back(std::move(resume));
    return false;
}

bool MemoryBudget::try_take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > available_) return false;
    available_ -= bytes;
    return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
    std::vector<std::function<void()>> resumed;
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
        resumed.swap(waiting_);
    }
    // Outside the lock: a resumed connection tries to take again.
    for (auto& resume : resumed) resume();
}

void clear_start_body(std::string& body) {
    constexpr std::size_t kept_capacity = 64 * 1024;
    if (body.capacity() > kept_capacity) std::string().swap(body);
    body.clear();
}

void BudgetShare::release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give_back(std::exchange(bytes_, 0));
}

bool ConnectionGate::enter_or_wait(std::function<void()> resume) {
    {
        std::lock_guard lock(mutex_);
        if (open_ < capacity_) {
            ++open_;
            return true;
        }
        waiting_ = std::move(resume);
    }
    return false;
}

void ConnectionGate::client_waits() {
    {
        std::lock_guard lock(mutex_);
        // Room was made meanwhile: the acceptor takes the client.
        if (!waiting_) return;
        waiting_flag_.store(true, std::memory_order_relaxed);
    }
    make_room();
}

void ConnectionGate::leave() {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        --open_;
        resume.swap(waiting_);
        waiting_flag_.store(false, std::memory_order_relaxed);
    }
    if (resume) resume();
}

void ConnectionGate::join(Member& member) {
    std::lock_guard lock(mutex_);
    if (member.joined_) return;
    member.position_ = members_.insert(members_.end(), &member);
    member.joined_ = true;
}

void ConnectionGate::part(Member& member) {
    std::lock_guard lock(mutex_);
    if (!member.joined_) return;
    members_.erase(member.position_);
    member.joined_ = false;
}

void ConnectionGate::make_room() {
    // Closed together when clients wait, as nginx does: one connection at a time, each a round trip through a busy
    // worker, would leave a backlog of new clients waiting long.
    constexpr std::size_t closed_at_once = 32;
    std::vector<std::shared_ptr<Member>> chosen;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_) return;
        // A linear look: it runs only at the cap, over at most the cap's connections.
        std::vector<std::pair<std::int64_t, Member*>> idle;
        for (Member* member : members_) {
            const std::int64_t since = member->idle_since.load(std::memory_order_relaxed);
            if (since != 0) idle.emplace_back(since, member);
        }
        const std::size_t count = std::min(idle.size(), closed_at_once);
        std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end());
        for (std::size_t i = 0; i < count; ++i)
            if (auto member = idle[i].second->claim()) chosen.push_back(std::move(member));
    }
    // Outside the lock: the last reference to a connection may go here, and its end parts from the gate.
    for (const auto& member : chosen) member->close_if_idle();
}

}  // namespace quorvan
