#include "hub/http/admission.hpp"

#include <algorithm>
#include <utility>

namespace quorvan {

bool MemoryBudget::take_or_wait(std::size_t bytes, std::function<void()> resume, std::weak_ptr<const void> owner) {
    {
        std::lock_guard lock(mutex_);
        if (bytes <= available_) {
            available_ -= bytes;
            return true;
        }
        drop_ended_waiters_locked();
        const bool owned = !owner.expired();
        waiting_.push_back({bytes, std::move(resume), std::move(owner), owned});
        waiting_bytes_ += bytes;
    }
    relieve();
    return false;
}

void MemoryBudget::drop_ended_waiters_locked() {
    std::erase_if(waiting_, [this](const Waiter& waiter) {
        if (!waiter.owned || !waiter.owner.expired()) return false;
        waiting_bytes_ -= waiter.bytes;
        return true;
    });
}

void MemoryBudget::relieve() {
    std::size_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        drop_ended_waiters_locked();
        // What all waiters want: when many wait, each holding a part of the budget, they are themselves the holders
        // that make no progress, and only closing as many as the waiters want ends the wait quickly.
        if (waiting_bytes_ <= available_) return;
        wanted = waiting_bytes_ - available_;
    }
    if (relief_) relief_(wanted);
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
        drop_ended_waiters_locked();
        // Only the waiters that what is there now could serve, in the order they came: resuming all of them for
        // every release would cost the square of the waiting connections.
        std::size_t left = available_;
        std::erase_if(waiting_, [&](Waiter& waiter) {
            if (waiter.bytes > left) return false;
            left -= waiter.bytes;
            waiting_bytes_ -= waiter.bytes;
            resumed.push_back(std::move(waiter.resume));
            return true;
        });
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

bool AnswerMemory::hold_or_wait(const std::shared_ptr<const std::string>& body, std::function<void()> resume,
                                std::weak_ptr<const void> owner) {
    {
        std::lock_guard lock(mutex_);
        const auto held = holders_.find(body.get());
        if (held != holders_.end()) {
            ++held->second;
            return true;
        }
        if (used_.load(std::memory_order_relaxed) + body->size() <= total_) {
            holders_.emplace(body.get(), 1);
            used_.fetch_add(body->size(), std::memory_order_relaxed);
            return true;
        }
        std::erase_if(waiting_, [](const Waiter& waiter) { return waiter.owned && waiter.owner.expired(); });
        const bool owned = !owner.expired();
        waiting_.push_back({std::move(resume), std::move(owner), owned});
        has_waiting_.store(true, std::memory_order_relaxed);
    }
    if (relief_) relief_();
    return false;
}

void AnswerMemory::release(const std::shared_ptr<const std::string>& body) {
    {
        std::lock_guard lock(mutex_);
        const auto held = holders_.find(body.get());
        if (held == holders_.end() || --held->second != 0) return;
        holders_.erase(held);
    }
    released(body->size());
}

void AnswerMemory::own_bytes_changed(std::size_t before, std::size_t after) {
    if (after >= before) {
        used_.fetch_add(after - before, std::memory_order_relaxed);
        return;
    }
    released(before - after);
}

void AnswerMemory::released(std::size_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    // Most releases find nobody waiting, and take no lock.
    if (!has_waiting_.load(std::memory_order_relaxed)) return;
    std::vector<Waiter> resumed;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty() || used_.load(std::memory_order_relaxed) >= total_) return;
        resumed.swap(waiting_);
        has_waiting_.store(false, std::memory_order_relaxed);
    }
    for (auto& waiter : resumed) waiter.resume();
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

std::vector<ConnectionGate::Candidate> ConnectionGate::snapshot_locked() const {
    std::vector<Candidate> candidates;
    candidates.reserve(members_.size());
    for (Member* member : members_) {
        candidates.push_back(
            {member, member->phase.load(std::memory_order_relaxed), member->idle_since.load(std::memory_order_relaxed),
             member->phase_since.load(std::memory_order_relaxed), member->progress_at.load(std::memory_order_relaxed),
             member->body_progress_at.load(std::memory_order_relaxed),
             member->phase_bytes.load(std::memory_order_relaxed),
             member->body_bytes_held.load(std::memory_order_relaxed)});
    }
    return candidates;
}

namespace {

using Ticks = ConnectionGate::Ticks;
using Candidate = ConnectionGate::Candidate;

constexpr Ticks ticks_of(std::chrono::steady_clock::duration duration) { return duration.count(); }

bool client_paced(ConnectionPhase phase) {
    return phase == ConnectionPhase::request || phase == ConnectionPhase::answer;
}

// Past the grace in a phase the client paces.
bool past_grace(const Candidate& candidate, Ticks now, const SlownessRule& rule) {
    return client_paced(candidate.phase) && candidate.idle_since == 0 && candidate.phase_since != 0 &&
           now - candidate.phase_since > ticks_of(rule.grace);
}

bool stalled(const Candidate& candidate, Ticks now, const SlownessRule& rule) {
    return now - std::max(candidate.progress_at, candidate.phase_since) > ticks_of(rule.grace);
}

bool below_least_rate(const Candidate& candidate, Ticks now, const SlownessRule& rule) {
    constexpr Ticks per_second = ticks_of(std::chrono::seconds(1));
    const double seconds = static_cast<double>(now - candidate.phase_since) / static_cast<double>(per_second);
    return static_cast<double>(candidate.phase_bytes) < static_cast<double>(rule.least_bytes_per_second) * seconds;
}

bool slow(const Candidate& candidate, Ticks now, const SlownessRule& rule) {
    return past_grace(candidate, now, rule) &&
           (stalled(candidate, now, rule) || below_least_rate(candidate, now, rule));
}

// Slowest first: those that moved nothing for longest, then those with the lowest average rate.
bool slower(const Candidate& a, const Candidate& b, Ticks now, const SlownessRule& rule) {
    const bool a_stalled = stalled(a, now, rule);
    const bool b_stalled = stalled(b, now, rule);
    if (a_stalled != b_stalled) return a_stalled;
    if (a_stalled) return std::max(a.progress_at, a.phase_since) < std::max(b.progress_at, b.phase_since);
    // a.bytes / a.elapsed < b.bytes / b.elapsed, without dividing.
    const double a_rate = static_cast<double>(a.phase_bytes) * static_cast<double>(now - b.phase_since);
    const double b_rate = static_cast<double>(b.phase_bytes) * static_cast<double>(now - a.phase_since);
    if (a_rate != b_rate) return a_rate < b_rate;
    return a.phase_since < b.phase_since;
}

}  // namespace

std::vector<ConnectionGate::Choice> ConnectionGate::choose_for_room(std::vector<Candidate> candidates, Ticks now,
                                                                    const SlownessRule& rule, std::size_t most) {
    std::vector<Candidate> idle, slow_ones;
    for (const Candidate& candidate : candidates) {
        if (candidate.idle_since != 0)
            idle.push_back(candidate);
        else if (slow(candidate, now, rule))
            slow_ones.push_back(candidate);
    }
    std::vector<Choice> chosen;
    const auto take = [&](std::vector<Candidate>& group, auto before) {
        const std::size_t count = std::min(group.size(), most - chosen.size());
        std::partial_sort(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(count), group.end(), before);
        for (std::size_t i = 0; i < count; ++i)
            chosen.push_back({group[i].member, group[i].idle_since != 0 ? 0 : group[i].phase_since});
    };
    take(idle, [](const Candidate& a, const Candidate& b) { return a.idle_since < b.idle_since; });
    take(slow_ones, [&](const Candidate& a, const Candidate& b) { return slower(a, b, now, rule); });
    return chosen;
}

std::vector<ConnectionGate::Member*> ConnectionGate::choose_body_holders(std::vector<Candidate> candidates, Ticks now,
                                                                         const SlownessRule& rule, std::size_t wanted,
                                                                         std::size_t most) {
    std::erase_if(candidates, [&](const Candidate& candidate) {
        return candidate.body_bytes_held == 0 || now - candidate.body_progress_at <= ticks_of(rule.grace);
    });
    const std::size_t count = std::min(candidates.size(), most);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                      [](const Candidate& a, const Candidate& b) {
                          if (a.body_bytes_held != b.body_bytes_held) return a.body_bytes_held > b.body_bytes_held;
                          return a.body_progress_at < b.body_progress_at;
                      });
    std::vector<Member*> chosen;
    std::size_t freed = 0;
    for (std::size_t i = 0; i < count && freed < wanted; ++i) {
        chosen.push_back(candidates[i].member);
        freed += candidates[i].body_bytes_held;
    }
    return chosen;
}

std::vector<ConnectionGate::Member*> ConnectionGate::choose_slow_readers(std::vector<Candidate> candidates, Ticks now,
                                                                         const SlownessRule& rule, std::size_t most) {
    std::erase_if(candidates, [&](const Candidate& candidate) {
        return candidate.phase != ConnectionPhase::answer || !slow(candidate, now, rule);
    });
    const std::size_t count = std::min(candidates.size(), most);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                      [](const Candidate& a, const Candidate& b) { return a.phase_since < b.phase_since; });
    std::vector<Member*> chosen;
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(candidates[i].member);
    return chosen;
}

void ConnectionGate::make_room() {
    // Closed together when clients wait, as nginx does: one connection at a time, each a round trip through a busy
    // worker, would leave a backlog of new clients waiting long.
    constexpr std::size_t closed_at_once = 32;
    std::vector<std::pair<std::shared_ptr<Member>, Ticks>> chosen;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_) return;
        // A linear look: it runs only at the cap, over at most the cap's connections.
        const Ticks now = ticks_now();
        for (const Choice& choice : choose_for_room(snapshot_locked(), now, rule_, closed_at_once))
            if (auto member = choice.member->claim()) chosen.emplace_back(std::move(member), choice.phase_since);
    }
    // Outside the lock: the last reference to a connection may go here, and its end parts from the gate.
    for (const auto& [member, phase_since] : chosen) member->close_for_room(phase_since);
}

bool ConnectionGate::relief_due(std::atomic<Ticks>& last, Ticks now) {
    // Every connection that finds a budget spent asks for relief, and a budget given back resumes them all: one look
    // at the members in a while is enough, and a look for each would cost the square of the connections.
    constexpr Ticks pause = ticks_of(std::chrono::milliseconds(20));
    Ticks previous = last.load(std::memory_order_relaxed);
    return now - previous >= pause && last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

template <class Choose>
void ConnectionGate::relieve(std::atomic<Ticks>& last, Choose choose) {
    const Ticks now = ticks_now();
    if (!relief_due(last, now)) return;
    std::vector<std::shared_ptr<Member>> chosen;
    {
        std::lock_guard lock(mutex_);
        for (Member* member : choose(snapshot_locked(), now))
            if (auto claimed = member->claim()) chosen.push_back(std::move(claimed));
    }
    // Outside the lock, as for room.
    for (const auto& member : chosen) member->close_to_relieve();
}

void ConnectionGate::relieve_body_budget(std::size_t wanted) {
    // As many as the waiters want: holders that wait for the budget themselves read nothing, so they never see
    // their clients leave, and a spent budget may be held by a thousand of them.
    constexpr std::size_t closed_at_once = 256;
    relieve(last_body_relief_, [&](std::vector<Candidate> candidates, Ticks now) {
        return choose_body_holders(std::move(candidates), now, rule_, wanted, closed_at_once);
    });
}

void ConnectionGate::relieve_answer_memory() {
    constexpr std::size_t closed_at_once = 8;
    relieve(last_answer_relief_, [&](std::vector<Candidate> candidates, Ticks now) {
        return choose_slow_readers(std::move(candidates), now, rule_, closed_at_once);
    });
}

}  // namespace quorvan
