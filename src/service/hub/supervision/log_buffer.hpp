#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quorvan {

// The bounded in-memory log: the child's standard error lines and launch failures, oldest first. The hub holds the
// service's one log; capture threads append to it until the process ends.
// A ring of entries whose storage is reused, so that appending at capacity moves no other entry and, for lines
// no longer than the ones before, allocates nothing.
class LogBuffer {
public:
    static constexpr std::size_t capacity = 100;

    void push(std::string_view line);
    // Appends each line as its own entry, in order, under one acquisition of the lock: a reader sees all of them
    // or none.
    void push_lines(std::span<const std::string_view> lines);
    // Entries joined by one LF; each entry already ends in LF. Rendered once per change: every reader of an
    // unchanged log shares the same immutable body.
    std::shared_ptr<const std::string> snapshot() const;
    std::string render() const { return *snapshot(); }
    // The newest `count` entries (all of them when there are fewer), oldest first, each followed by its LF and
    // nothing between them: the stream they were read from, as far as the log keeps it. Of them only the newest that
    // fit in `max_bytes` together.
    std::string newest(std::size_t count, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) const;

private:
    void append_locked(std::string_view line);

    mutable std::mutex mutex_;
    std::array<std::string, capacity> entries_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    // The body as last rendered; dropped by every append, so an old body lives only as long as its readers.
    mutable std::shared_ptr<const std::string> rendered_;
};

}  // namespace quorvan
