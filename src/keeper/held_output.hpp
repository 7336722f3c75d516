#pragma once

// What the keeper holds of its child's standard error while no run of the service reads it: the newest bytes of the
// stream, bounded in lines and in bytes, as the next run will feed them into its log.

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvan::keeper {

class HeldOutput {
public:
    // At most `max_lines` lines (a last line without LF counts as one) and `max_bytes` bytes; all of the storage is
    // taken here, so that holding never allocates.
    HeldOutput(std::size_t max_lines, std::size_t max_bytes);

    // Adds bytes read from the stream, then drops the oldest lines beyond the bounds. Where the byte bound cuts
    // into a line, the rest of that line goes too (the log would show a line that begins nowhere), unless it is
    // the newest line: then its newest bytes stay.
    void append(std::string_view bytes);
    std::string_view text() const { return {storage_.get(), size_}; }
    void clear();

private:
    void drop_front(std::size_t count);
    void keep_newest_lines();

    const std::size_t max_lines_;
    const std::size_t max_bytes_;
    std::unique_ptr<char[]> storage_;
    std::size_t size_ = 0;
    bool starts_inside_line_ = false;  // the byte bound cut the first line held, which is also the newest
};

}  // namespace quorvan::keeper
