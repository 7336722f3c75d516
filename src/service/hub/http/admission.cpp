#include "hub/http/admission.hpp"

#include <utility>

#include "hub/http/limits.hpp"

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

void MemoryBudget::set_capacity(std::size_t total) {
    const std::lock_guard lock(mutex_);
    available_ = total;
}

MemoryBudget& request_body_budget() {
    static MemoryBudget* const instance = new MemoryBudget(HttpLimits::request_body_budget_bytes);
    return *instance;
}

void clear_start_body(std::string& body) {
    constexpr std::size_t kept_capacity = 64 * 1024;
    if (body.capacity() > kept_capacity) std::string().swap(body);
    body.clear();
}

void BudgetShare::release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give_back(std::exchange(bytes_, 0));
}

void ConnectionGate::set_capacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity == 0 ? 1 : capacity;
}

std::size_t ConnectionGate::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

bool ConnectionGate::enter_or_wait(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (open_ < capacity_) {
        ++open_;
        return true;
    }
    waiting_ = std::move(resume);
    return false;
}

void ConnectionGate::leave() {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        --open_;
        resume.swap(waiting_);
    }
    if (resume) resume();
}

ConnectionGate& connection_gate() {
    static ConnectionGate* const instance = new ConnectionGate;
    return *instance;
}

}  // namespace quorvan
