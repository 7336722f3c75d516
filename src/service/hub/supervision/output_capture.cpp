#include "hub/supervision/output_capture.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "hub/supervision/log_buffer.hpp"
#include "hub/utf8.hpp"

namespace quorvan {

namespace {

// A line as it goes to the log: without its LF, and without a CR right before that LF.
std::string_view without_line_end(std::string_view line) {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Moves `rest` (which holds the line feed `first_line_feed`) to the start of its newest `kept` complete lines, and
// `first_line_feed` to the end of the first of them.
void skip_to_newest(std::string_view& rest, std::size_t kept, const char*& first_line_feed) {
    if (kept == std::numeric_limits<std::size_t>::max()) return;
    // Back from the newest line's feed to the feed that ends the newest line not kept, if there is one.
    std::size_t end_of_older = rest.rfind('\n');
    for (std::size_t found = 0; found < kept; ++found) {
        if (end_of_older == 0) return;
        end_of_older = rest.rfind('\n', end_of_older - 1);
        if (end_of_older == std::string_view::npos) return;
    }
    rest.remove_prefix(end_of_older + 1);
    first_line_feed = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
}

}  // namespace

void capture_lines(const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                   const std::function<void(LineBatch)>& lines_sink, std::size_t newest_kept) {
    const auto buffer = std::make_unique<char[]>(capture_read_size);
    std::string begun;     // a line that earlier reads began and none has ended yet
    std::string finished;  // such a line once this read ended it, held until the sink returns
    std::vector<std::string_view> lines;
    for (;;) {
        const std::ptrdiff_t count = read(buffer.get(), capture_read_size);
        if (count < 0) return;
        if (count == 0) {
            const std::string_view last = begun;
            if (!last.empty() && is_valid_utf8(last)) lines_sink(LineBatch(&last, 1));
            return;
        }
        lines.clear();
        std::string_view rest(buffer.get(), static_cast<std::size_t>(count));
        // One check of the whole read spares one per line.
        const bool ascii_read = is_ascii(rest);
        bool valid = true;
        const char* line_feed = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        if (line_feed != nullptr && !begun.empty()) {
            const std::size_t taken = static_cast<std::size_t>(line_feed - rest.data()) + 1;
            finished.swap(begun);
            begun.clear();
            finished.append(rest.data(), taken);
            rest.remove_prefix(taken);
            const std::string_view line = without_line_end(finished);
            valid = is_valid_utf8(line);
            if (valid) lines.push_back(line);
            line_feed = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        }
        // Every line of an ASCII read is valid, so the ones the sink would not keep need not even be found.
        if (ascii_read && line_feed != nullptr) skip_to_newest(rest, newest_kept, line_feed);
        while (valid && line_feed != nullptr) {
            const std::size_t taken = static_cast<std::size_t>(line_feed - rest.data()) + 1;
            const std::string_view line = without_line_end(rest.substr(0, taken));
            rest.remove_prefix(taken);
            valid = ascii_read || is_valid_utf8(line);
            if (valid) lines.push_back(line);
            line_feed = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
        }
        if (!lines.empty()) lines_sink(lines);
        if (!valid) return;
        begun.append(rest);
    }
}

void start_capture(os::NativeHandle pipe) {
    // Never joined: the thread ends by itself at the end of the stream, whatever became of the child.
    std::thread([pipe] {
        capture_lines([pipe](char* buffer, std::size_t size) { return os::read_pipe(pipe, buffer, size); },
                      [](LineBatch lines) { log_buffer().push_lines(lines); }, LogBuffer::capacity);
        os::close_handle(pipe);
    }).detach();
}

}  // namespace quorvan
