#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace quorvan {

// The bounded in-memory log: the child's standard error lines and launch failures, oldest first.
// A ring over storage reserved once, so appending at capacity moves no other entry.
class LogBuffer {
public:
    static constexpr std::size_t capacity = 100;

    void push(std::string line);
    // Entries joined by one LF; each entry already ends in LF.
    std::string render() const;

private:
    mutable std::mutex mutex_;
    std::array<std::string, capacity> entries_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
};

// The process-wide log, created on first use and never destroyed.
LogBuffer& log_buffer();

void push_log(std::string line);
std::string render_logs();

}  // namespace quorvan
