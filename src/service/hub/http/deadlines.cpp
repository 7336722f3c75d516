#include "hub/http/deadlines.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

namespace quorvan {

void Deadlines::start_thread() {
    std::thread([this] { run(); }).detach();
}

std::function<void()> Deadlines::add(Wait& wait, TimePoint at, std::function<void()> due) {
    const std::lock_guard lock(mutex_);
    std::function<void()> replaced = remove_locked(wait);
    wait.at = at;
    wait.order = ++last_order_;
    wait.due = std::move(due);
    const auto position = pending_.emplace(std::pair{at, wait.order}, &wait).first;
    if (position == pending_.begin()) woken_.notify_one();
    return replaced;
}

std::function<void()> Deadlines::remove(Wait& wait) {
    const std::lock_guard lock(mutex_);
    return remove_locked(wait);
}

std::function<void()> Deadlines::remove_locked(Wait& wait) {
    if (wait.order == 0) return {};
    pending_.erase(std::pair{wait.at, wait.order});
    wait.order = 0;
    // The thread may sleep until the removed wait's time; with no wait left it sleeps until the next one instead,
    // so that a service whose last connection ended does not wake.
    if (pending_.empty()) woken_.notify_one();
    return std::exchange(wait.due, {});
}

Deadlines::TimePoint Deadlines::hand_out_due(TimePoint now) {
    // Declared before the lock, so destroyed after it is released: what a callback holds may end something that
    // withdraws a wait of its own.
    std::vector<std::function<void()>> handed_out;
    const std::lock_guard lock(mutex_);
    return hand_out_due_locked(now, handed_out);
}

Deadlines::TimePoint Deadlines::hand_out_due_locked(TimePoint now, std::vector<std::function<void()>>& handed_out) {
    while (!pending_.empty()) {
        const auto earliest = pending_.begin();
        if (earliest->first.first > now) return earliest->first.first;
        Wait& wait = *earliest->second;
        pending_.erase(earliest);
        wait.order = 0;
        handed_out.push_back(std::exchange(wait.due, {}));
        handed_out.back()();
    }
    return TimePoint::max();
}

void Deadlines::run() {
    std::vector<std::function<void()>> handed_out;
    std::unique_lock lock(mutex_);
    for (;;) {
        const TimePoint next = hand_out_due_locked(now_(), handed_out);
        if (!handed_out.empty()) {
            // Destroyed outside the lock, as hand_out_due does; then the next wait is looked up again, since one may
            // have been added meanwhile.
            lock.unlock();
            handed_out.clear();
            lock.lock();
            continue;
        }
        if (next == TimePoint::max())
            woken_.wait(lock);
        else
            woken_.wait_until(lock, next);
    }
}

void ConnectionDeadline::expire_after(Duration duration) { expire_at(deadlines_.now() + duration); }

void ConnectionDeadline::expire_at(Deadlines::TimePoint at) {
    deadline_ = at;
    if (deadline_ < armed_for_ && owner_) arm();
}

void ConnectionDeadline::watch(std::shared_ptr<void> owner, std::function<void()> on_expired) {
    owner_ = std::move(owner);
    on_expired_ = std::move(on_expired);
    arm();
}

void ConnectionDeadline::stop() {
    owner_.reset();
    on_expired_ = {};
    ++arming_;
    armed_for_ = Deadlines::TimePoint::max();
    discard(deadlines_.remove(wait_));
}

void ConnectionDeadline::arm() {
    armed_for_ = std::min(deadline_, deadlines_.now() + longest_sleep_);
    const std::uint64_t arming = ++arming_;
    // The wait holds the connection, so the posted wake always finds it. It hands its hold on to the wake: what the
    // deadline thread keeps of a wait after handing it out must never be the last hold of a connection, which would
    // then end on that thread, not on its worker.
    discard(deadlines_.add(wait_, armed_for_, [this, arming, executor = executor_, owner = owner_]() mutable {
        boost::asio::post(executor, [this, arming, owner = std::move(owner)] { woken(arming); });
    }));
}

void ConnectionDeadline::woken(std::uint64_t arming) {
    if (arming != arming_ || !owner_) return;
    armed_for_ = Deadlines::TimePoint::max();
    if (deadlines_.now() < deadline_) return arm();
    const std::shared_ptr<void> owner = std::move(owner_);
    std::exchange(on_expired_, {})();
}

void ConnectionDeadline::discard(std::function<void()> callback) {
    if (callback) boost::asio::post(executor_, [callback = std::move(callback)] {});
}

}  // namespace quorvan
