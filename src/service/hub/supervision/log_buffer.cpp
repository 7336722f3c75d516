#include "hub/supervision/log_buffer.hpp"

#include <algorithm>

namespace quorvan {

namespace {

// An entry keeps its storage for the next line, unless an unusually long line made it large.
constexpr std::size_t kept_entry_capacity = 4096;

}  // namespace

void LogBuffer::push(std::string_view line) { push_lines(std::span<const std::string_view>(&line, 1)); }

void LogBuffer::push_lines(std::span<const std::string_view> lines) {
    // Of more lines than the ring holds, the earlier ones would be overwritten within this same acquisition.
    if (lines.size() > capacity) lines = lines.last(capacity);
    std::shared_ptr<const std::string> dropped;
    std::lock_guard lock(mutex_);
    // Released after the lock, should this be its last holder: freeing a large body is no work for the lock.
    dropped.swap(rendered_);
    for (const std::string_view line : lines) append_locked(line);
}

void LogBuffer::append_locked(std::string_view line) {
    std::string* entry;
    if (count_ == capacity) {
        entry = &entries_[oldest_];
        oldest_ = (oldest_ + 1) % capacity;
    } else {
        entry = &entries_[(oldest_ + count_) % capacity];
        ++count_;
    }
    if (entry->capacity() > kept_entry_capacity && line.size() < kept_entry_capacity) std::string().swap(*entry);
    entry->assign(line);
    entry->push_back('\n');
}

std::string LogBuffer::newest(std::size_t count, std::size_t max_bytes) const {
    std::lock_guard lock(mutex_);
    count = std::min(count, count_);
    std::size_t first = count_;
    std::size_t size = 0;
    for (; first > count_ - count; --first) {
        const std::size_t entry = entries_[(oldest_ + first - 1) % capacity].size();
        if (entry > max_bytes - size) break;
        size += entry;
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = first; i < count_; ++i) text += entries_[(oldest_ + i) % capacity];
    return text;
}

std::shared_ptr<const std::string> LogBuffer::snapshot() const {
    std::lock_guard lock(mutex_);
    if (rendered_) return rendered_;
    std::size_t size = count_ == 0 ? 0 : count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) size += entries_[(oldest_ + i) % capacity].size();
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i != 0) body.push_back('\n');
        body += entries_[(oldest_ + i) % capacity];
    }
    rendered_ = std::make_shared<const std::string>(std::move(body));
    return rendered_;
}

}  // namespace quorvan
