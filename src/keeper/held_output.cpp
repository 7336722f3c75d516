#include "keeper/held_output.hpp"

#include <algorithm>
#include <cstring>

namespace quorvan::keeper {

HeldOutput::HeldOutput(std::size_t max_lines, std::size_t max_bytes)
    : max_lines_(std::max<std::size_t>(max_lines, 1)),
      max_bytes_(std::max<std::size_t>(max_bytes, 1)),
      storage_(new char[max_bytes_]) {}

void HeldOutput::clear() {
    size_ = 0;
    starts_inside_line_ = false;
}

void HeldOutput::drop_front(std::size_t count) {
    std::memmove(storage_.get(), storage_.get() + count, size_ - count);
    size_ -= count;
}

void HeldOutput::append(std::string_view bytes) {
    const std::size_t total = size_ + bytes.size();
    if (total > max_bytes_) {
        const std::size_t cut = total - max_bytes_;
        // The byte before the cut, in what is held or in what is added.
        const char before_cut = cut <= size_ ? storage_[cut - 1] : bytes[cut - size_ - 1];
        if (before_cut != '\n') starts_inside_line_ = true;
        if (cut <= size_) {
            drop_front(cut);
        } else {
            bytes.remove_prefix(cut - size_);
            size_ = 0;
        }
    }
    std::memcpy(storage_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    if (starts_inside_line_) {
        // The rest of the cut line goes once a newer line follows it.
        const void* line_feed = std::memchr(storage_.get(), '\n', size_);
        if (line_feed != nullptr) {
            const auto after = static_cast<std::size_t>(static_cast<const char*>(line_feed) - storage_.get()) + 1;
            if (after < size_) {
                drop_front(after);
                starts_inside_line_ = false;
            }
        }
    }
    keep_newest_lines();
}

void HeldOutput::keep_newest_lines() {
    // Back from the end, one line start at a time: the line feed before the oldest line kept ends what goes.
    std::size_t lines = 0;
    std::size_t end = size_;
    if (end > 0 && storage_[end - 1] == '\n') --end;  // the newest line's own line feed
    while (end > 0) {
        // Portable where memrchr is not (mingw-w64's C library has none).
        const std::size_t at = std::string_view(storage_.get(), end).rfind('\n');
        if (at == std::string_view::npos) return;
        if (++lines == max_lines_) {
            drop_front(at + 1);
            starts_inside_line_ = false;
            return;
        }
        end = at;
    }
}

}  // namespace quorvan::keeper
