#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "hub/supervision/log_buffer.hpp"
#include "os/output_keeper.hpp"
#include "os/supervision.hpp"

namespace quorvan {

// The pipe is read in pieces of this size.
constexpr std::size_t capture_read_size = 64 * 1024;
// A line longer than this (in bytes as logged) becomes several entries, cut where a character ends, as journald cuts
// lines longer than its LineMax. The line being assembled never holds more. It is the default of the service's
// limits (Limits::max_log_line_bytes), which a test host may lower.
constexpr std::size_t log_line_max_bytes = 48 * 1024;
// The shortest bound a test host may choose: the longest character, or U+FFFD, must fit in one entry.
constexpr std::size_t shortest_log_line_max_bytes = 4;
// How long ending a child waits for its capture to log what the child left in the pipe and end.
constexpr std::chrono::milliseconds capture_finish_timeout{1000};
// How long a service that ends while its child runs on waits, in all, for the capture to stop reading and for the
// keeper to take back what this run read (OutputCapture::hand_back).
constexpr std::chrono::milliseconds output_hand_back_timeout{1000};
// How long a run waits, at its start, for the hand-over of the keeper an earlier run left, and how long ending a
// keeper waits for its end.
constexpr std::chrono::milliseconds keeper_handover_timeout{1000};
constexpr std::chrono::milliseconds keeper_end_timeout{1000};
// What a child's keeper (os/output_keeper.hpp) holds of its standard error while no run of the service reads it:
// the newest lines, no more of them than the log keeps and no more bytes than this (100 lines of a few hundred bytes
// each fit many times over). Beyond either bound the oldest lines go.
constexpr std::size_t kept_output_lines = LogBuffer::capacity;
constexpr std::size_t kept_output_bytes = 1024 * 1024;
// How long a keeper whose child has ended while no run read its pipe waits for a run to take what it holds (the
// child's last lines), from the child's end or from the last run that let go of it; it ends sooner once that run took
// everything and gave nothing back.
constexpr std::chrono::minutes kept_after_child_end{10};

// The capture of one child's standard error: a thread of its own reads the pipe, splits it into lines and appends
// them to the log, until the stream ends or the capture is finished. The same thread reports the child's end (on
// Windows the system's pool does, os::ChildEndWatch), and so it lasts until the child has ended too. Beside it the
// child's keeper (os/output_keeper.hpp) holds the pipe too, so that the child's writes have a reader once this run of
// the service has ended.
class OutputCapture {
public:
    OutputCapture() = default;
    OutputCapture(OutputCapture&&) noexcept = default;
    OutputCapture& operator=(OutputCapture&&) noexcept = default;
    // A capture that was never finished goes on until its stream ends.
    ~OutputCapture() = default;

    // Takes ownership of the pipe's reading end, watches `process` (the child's, which it does not own) and starts
    // the thread, which appends to `log` (it must outlive the thread: the hub's lives until the process ends) and
    // cuts lines longer than `line_max` bytes (not below shortest_log_line_max_bytes). `ended` is called once, when
    // the child has ended (os::ChildEndWatch). Returns no error, or the system error when the thread, its memory or
    // the watch could not be had: then nothing runs and the pipe is closed.
    // With `keep_for`, the child launched with this pipe, the thread first starts the child's keeper, off the
    // start's path (the start is answered meanwhile); a keeper that cannot be started leaves the child without one,
    // as if it had none, and is told to `keeper_failed` (on the capture's thread, before its first read).
    using KeeperFailed = std::function<void(std::error_code)>;
    std::error_code start(os::NativeHandle pipe, os::NativeHandle process, os::ChildEndWatch::Ended ended,
                          LogBuffer& log, std::size_t line_max = log_line_max_bytes,
                          const os::LaunchedChild* keep_for = nullptr, KeeperFailed keeper_failed = {});
    // The capture of a child an earlier run launched, from what its keeper handed over: the lines it held come
    // first, then the pipe's. The keeper is this capture's from now on; the child's end is not watched (its exit
    // status is its old parent's). Errors as start()'s.
    std::error_code adopt(os::KeeperHandover handover, LogBuffer& log, std::size_t line_max = log_line_max_bytes);

    // For a child that has ended, or that was told to end and is kept by the system: the capture stops waiting for
    // more, logs what is already in the pipe (a last line without LF included) and ends. Waits up to
    // capture_finish_timeout for that; from its return on, no line of this capture reaches the log, even while a
    // descendant of the child holds the pipe. Once is enough; the child's end is still reported. Then it ends the
    // child's keeper, waiting up to keeper_end_timeout for it.
    void finish();

    // For a service that ends while its child runs on: the capture stops reading the pipe at once, without draining
    // it, so that what the child wrote and this run did not read stays there for the keeper; then what this run did
    // read of it (the log's lines of this capture, within the log's bound, and a line begun) goes back to the keeper
    // (os::hand_back_to_keeper), which holds it for the next run ahead of what it reads itself. So a restart loses
    // no line the log would have kept. Gives up at `deadline`; does nothing for a capture finished or without a
    // keeper. From its return on no line of this capture reaches the log, and the keeper is no longer this
    // capture's: finish() leaves it running.
    void hand_back(std::chrono::steady_clock::time_point deadline);

private:
    // `process` no_handle: no end is watched.
    std::error_code begin(os::NativeHandle pipe, os::NativeHandle process, os::ChildEndWatch::Ended ended,
                          LogBuffer& log, std::size_t line_max, const os::LaunchedChild* keep_for,
                          KeeperFailed keeper_failed, os::OutputKeeper keeper, std::string held_output);

    std::shared_ptr<struct CaptureState> state_;
};

// The lines of one read, in order; each view lasts until the sink returns.
using LineBatch = std::span<const std::string_view>;

// The capture loop over any stream: `read` fills up to the given size and returns the count, 0 at the end, or a
// negative value on failure. The lines that each read completes go to `lines_sink` together, in order, each
// without its LF (and a CR before that LF); a last line without LF goes at the end of the stream. An invalid UTF-8
// sequence in a line becomes U+FFFD (one for each maximal subpart), and a line longer than `line_max` bytes as
// logged is cut into several lines of at most that many, each ending where a character ends. A read failure ends the
// capture (a partly read line is dropped). Of a read that is all ASCII, only its newest `newest_kept` lines need to
// reach the sink: a log that keeps no more than that many loses nothing by never seeing the older ones.
void capture_lines(const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                   const std::function<void(LineBatch)>& lines_sink,
                   std::size_t newest_kept = std::numeric_limits<std::size_t>::max(),
                   std::size_t line_max = log_line_max_bytes);

}  // namespace quorvan
