#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "os/supervision.hpp"

namespace quorvan {

// Reads a child's standard error on a thread of its own and appends each line to the log until the stream
// ends. Takes ownership of the pipe's reading end; the thread is detached and closes the pipe when done.
void start_capture(os::NativeHandle pipe);

constexpr std::size_t capture_read_size = 64 * 1024;

// The lines of one read, in order; each view lasts until the sink returns.
using LineBatch = std::span<const std::string_view>;

// The capture loop over any stream: `read` fills up to the given size and returns the count, 0 at the end, or a
// negative value on failure. The lines that each read completes go to `lines_sink` together, in order, each
// without its LF (and a CR before that LF); a last line without LF goes at the end of the stream. A line that is
// not valid UTF-8 ends the capture after the lines before it, as does a read failure (a partly read line is
// dropped). Of a read that is all ASCII, only its newest `newest_kept` lines need to reach the sink: a log that keeps
// no more than that many loses nothing by never seeing the older ones.
void capture_lines(const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                   const std::function<void(LineBatch)>& lines_sink,
                   std::size_t newest_kept = std::numeric_limits<std::size_t>::max());

}  // namespace quorvan
