#include "hub/supervision/output_capture.hpp"

#include <cstring>
#include <memory>
#include <thread>

#include "hub/supervision/log_buffer.hpp"
#include "hub/utf8.hpp"

namespace quorvan {

void capture_lines(const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                   const std::function<void(std::string)>& line_sink) {
    const auto buffer = std::make_unique<char[]>(capture_read_size);
    std::size_t position = 0;
    std::size_t filled = 0;
    bool ended = false;
    std::string line;
    for (;;) {
        line.clear();
        bool took_any = false;
        bool has_line_feed = false;
        while (!has_line_feed) {
            if (position == filled) {
                if (ended) break;
                const std::ptrdiff_t count = read(buffer.get(), capture_read_size);
                if (count < 0) return;
                if (count == 0) {
                    ended = true;
                    break;
                }
                position = 0;
                filled = static_cast<std::size_t>(count);
            }
            const char* start = buffer.get() + position;
            const std::size_t available = filled - position;
            const void* line_feed = std::memchr(start, '\n', available);
            const std::size_t taken = line_feed == nullptr
                                          ? available
                                          : static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) + 1;
            line.append(start, taken);
            position += taken;
            took_any = true;
            has_line_feed = line_feed != nullptr;
        }
        if (!took_any) return;
        if (!is_valid_utf8(line)) return;
        if (has_line_feed) {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        line_sink(std::move(line));
    }
}

void start_capture(os::NativeHandle pipe) {
    // Never joined: the thread ends by itself at the end of the stream, whatever became of the child.
    std::thread([pipe] {
        capture_lines([pipe](char* buffer, std::size_t size) { return os::read_pipe(pipe, buffer, size); },
                      [](std::string line) { push_log(std::move(line)); });
        os::close_handle(pipe);
    }).detach();
}

}  // namespace quorvan
