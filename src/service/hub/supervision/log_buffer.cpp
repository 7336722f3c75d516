#include "hub/supervision/log_buffer.hpp"

#include <utility>

namespace quorvan {

void LogBuffer::push(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (count_ == capacity) {
        entries_[oldest_] = std::move(line);
        oldest_ = (oldest_ + 1) % capacity;
        return;
    }
    entries_[(oldest_ + count_) % capacity] = std::move(line);
    ++count_;
}

std::string LogBuffer::render() const {
    std::lock_guard lock(mutex_);
    std::size_t size = count_ == 0 ? 0 : count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) size += entries_[(oldest_ + i) % capacity].size();
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i != 0) body.push_back('\n');
        body += entries_[(oldest_ + i) % capacity];
    }
    return body;
}

LogBuffer& log_buffer() {
    // Leaked on purpose: capture threads may still append while the process exits.
    static LogBuffer* const instance = new LogBuffer;
    return *instance;
}

void push_log(std::string line) { log_buffer().push(std::move(line)); }

std::string render_logs() { return log_buffer().render(); }

}  // namespace quorvan
