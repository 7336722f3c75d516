#include "hub/supervision/output_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hub/fatal_error.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/utf8.hpp"
#include "os/system_error.hpp"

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

const char* find_line_feed(std::string_view text) {
    return static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
}

using Sink = std::function<void(LineBatch)>;

// Splits a stream into log lines. All its storage is taken when it is made, so that a capture that cannot have its
// memory fails to start rather than dying later, and its thread needs no more memory of its own.
class LineSplitter {
public:
    LineSplitter(std::size_t newest_kept, std::size_t line_max)
        : newest_kept_(newest_kept),
          line_max_(std::max(line_max, shortest_log_line_max_bytes)),
          buffer_(std::make_unique<char[]>(capture_read_size)) {
        line_.reserve(line_max_);
        // One read's entries that are not in the read buffer: the line earlier reads began, and at most three bytes of
        // text for each byte read (a lone invalid byte becomes U+FFFD), with the character a cut-short one completes.
        arena_.reserve(line_max_ + 3 * capture_read_size + 8);
        // A log that keeps `newest_kept` lines needs no more of one read; the older ones are dropped in bulk.
        if (newest_kept_ > 0 && newest_kept_ <= capture_read_size) lines_.reserve(2 * newest_kept_);
    }

    char* buffer() { return buffer_.get(); }

    // The bytes of the line begun and not yet logged, as they would be read again: its valid text, then the start of
    // a character a read cut short.
    std::string unlogged() const { return line_ + std::string(cut_short_, cut_short_size_); }

    // Splits the bytes of one read (in the buffer) and gives the lines it completes to the sink as one batch.
    void split(std::size_t count, const Sink& sink) {
        lines_.clear();
        arena_.clear();
        std::string_view rest(buffer_.get(), count);
        // One check of the whole read spares one per line.
        const bool ascii_read = is_ascii(rest);
        const char* line_feed = find_line_feed(rest);
        if (line_feed != nullptr && line_begun()) {
            const auto taken = static_cast<std::size_t>(line_feed - rest.data());
            append_to_line(rest.substr(0, taken));
            end_line(true);
            rest.remove_prefix(taken + 1);
            line_feed = find_line_feed(rest);
        }
        // Every line of an ASCII read is valid, so the ones the sink would not keep need not even be found.
        if (ascii_read && line_feed != nullptr) skip_to_newest(rest, newest_kept_, line_feed);
        while (line_feed != nullptr) {
            const auto taken = static_cast<std::size_t>(line_feed - rest.data()) + 1;
            const std::string_view line = without_line_end(rest.substr(0, taken));
            if (line.size() <= line_max_ && (ascii_read || is_valid_utf8(line))) {
                add_entry(line);  // logged as it is in the buffer
            } else {
                append_to_line(rest.substr(0, taken - 1));
                end_line(true);
            }
            rest.remove_prefix(taken);
            line_feed = find_line_feed(rest);
        }
        append_to_line(rest);
        if (!lines_.empty()) sink(lines_);
    }

    // At the end of the stream: the last line, if one has begun, without a line feed.
    void finish(const Sink& sink) {
        lines_.clear();
        arena_.clear();
        if (line_begun()) end_line(false);
        if (!lines_.empty()) sink(lines_);
    }

private:
    bool line_begun() const { return !line_.empty() || cut_short_size_ > 0; }

    // Adds bytes of the current line (no LF among them) as valid UTF-8, cut into entries at the bound.
    void append_to_line(std::string_view bytes) {
        if (cut_short_size_ > 0) {
            // The character that the previous read cut short, completed by this one's first bytes.
            char joined[4];
            std::memcpy(joined, cut_short_, cut_short_size_);
            const std::size_t added = std::min(sizeof joined - cut_short_size_, bytes.size());
            std::memcpy(joined + cut_short_size_, bytes.data(), added);
            const std::string_view start(joined, cut_short_size_ + added);
            const Utf8Sequence sequence = utf8_sequence_at(start);
            if (sequence.kind == Utf8Sequence::Kind::cut_short) {
                std::memcpy(cut_short_, joined, start.size());
                cut_short_size_ = start.size();
                return;
            }
            add_character(sequence.kind == Utf8Sequence::Kind::character ? start.substr(0, sequence.length)
                                                                         : replacement_character);
            // The bytes held were a valid beginning, so the sequence reaches at least to their end.
            bytes.remove_prefix(sequence.length - cut_short_size_);
            cut_short_size_ = 0;
        }
        while (!bytes.empty()) {
            const std::size_t valid = valid_utf8_prefix(bytes.substr(0, line_max_ - line_.size()));
            line_.append(bytes.data(), valid);
            bytes.remove_prefix(valid);
            if (bytes.empty()) return;
            const Utf8Sequence sequence = utf8_sequence_at(bytes);
            switch (sequence.kind) {
                case Utf8Sequence::Kind::character:  // valid, but it did not fit
                    add_character(bytes.substr(0, sequence.length));
                    break;
                case Utf8Sequence::Kind::invalid: add_character(replacement_character); break;
                case Utf8Sequence::Kind::cut_short:
                    std::memcpy(cut_short_, bytes.data(), sequence.length);
                    cut_short_size_ = sequence.length;
                    break;
            }
            bytes.remove_prefix(sequence.length);
        }
    }

    void add_character(std::string_view character) {
        if (line_.size() + character.size() > line_max_) {
            add_entry(store(line_));
            line_.clear();
            piece_logged_ = true;
        }
        line_.append(character);
    }

    // Ends the current line: at its LF (which removes a CR before it) or at the end of the stream.
    void end_line(bool at_line_feed) {
        if (cut_short_size_ > 0) {
            add_character(replacement_character);
            cut_short_size_ = 0;
        }
        if (at_line_feed && !line_.empty() && line_.back() == '\r') line_.pop_back();
        // A CR that did not fit in the line's previous piece, removed now, leaves nothing to log.
        if (!line_.empty() || !piece_logged_) add_entry(store(line_));
        line_.clear();
        piece_logged_ = false;
    }

    std::string_view store(std::string_view entry) {
        // The arena never grows, so the views into it last until the sink returns.
        if (arena_.size() + entry.size() > arena_.capacity())
            fatal_error("fatal error: a read made more log text than the capture reserved for it");
        const std::size_t at = arena_.size();
        arena_.append(entry);
        return std::string_view(arena_).substr(at);
    }

    void add_entry(std::string_view entry) {
        if (newest_kept_ > 0 && newest_kept_ <= capture_read_size && lines_.size() == 2 * newest_kept_)
            lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(newest_kept_));
        lines_.push_back(entry);
    }

    const std::size_t newest_kept_;
    const std::size_t line_max_;
    std::unique_ptr<char[]> buffer_;
    std::string line_;        // the current line's text that is not yet logged, valid UTF-8
    char cut_short_[3] = {};  // the bytes of a character that the last read cut short
    std::size_t cut_short_size_ = 0;
    bool piece_logged_ = false;  // the current line is long, and its first pieces are logged
    std::string arena_;
    std::vector<std::string_view> lines_;
};

void run_capture(LineSplitter& splitter, const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                 const Sink& sink) {
    for (;;) {
        const std::ptrdiff_t count = read(splitter.buffer(), capture_read_size);
        if (count < 0) return;
        if (count == 0) {
            splitter.finish(sink);
            return;
        }
        splitter.split(static_cast<std::size_t>(count), sink);
    }
}

}  // namespace

// What a capture's thread and its child's owner share.
struct CaptureState {
    os::ChildEndWatch watch;  // before the pipe, whose reads wait on it
    os::PipeReader pipe;
    os::NativeHandle pipe_handle = os::no_handle;  // the reader's, for the keeper to copy
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;   // the thread is done and the pipe closed
    bool feeding = true;  // its lines still reach the log
    LogBuffer* log = nullptr;
    // Entries this capture appended to the log: of the log's newest entries, that many are its own, since no other
    // line reaches the log while a capture feeds it (a start ends the child, and so its capture, first).
    std::size_t logged = 0;
    // Set by hand_back(): the thread stops reading at once and leaves here what it read and did not log.
    std::atomic<bool> letting_go{false};
    std::string unlogged;
    // The child whose keeper the thread starts before it reads, when one is to be started.
    std::optional<os::LaunchedChild> keep_for;
    OutputCapture::KeeperFailed keeper_failed;
    // Under the mutex: the keeper, once started or handed over; ended by finish(), which also keeps any from starting
    // once it has begun.
    os::OutputKeeper keeper;
    bool finishing = false;
    // What a keeper held, logged before the pipe's first byte; the thread's own.
    std::string held_output;
};

void capture_lines(const std::function<std::ptrdiff_t(char*, std::size_t)>& read,
                   const std::function<void(LineBatch)>& lines_sink, std::size_t newest_kept, std::size_t line_max) {
    LineSplitter splitter(newest_kept, line_max);
    run_capture(splitter, read, lines_sink);
}

std::error_code OutputCapture::start(os::NativeHandle pipe, os::NativeHandle process, os::ChildEndWatch::Ended ended,
                                     LogBuffer& log, std::size_t line_max, const os::LaunchedChild* keep_for,
                                     KeeperFailed keeper_failed) {
    return begin(pipe, process, std::move(ended), log, line_max, keep_for, std::move(keeper_failed), {}, {});
}

std::error_code OutputCapture::adopt(os::KeeperHandover handover, LogBuffer& log, std::size_t line_max) {
    // An earlier run's child was collected by its own parent: its end is not watched from here.
    return begin(handover.stderr_reader, os::no_handle, {}, log, line_max, nullptr, {}, handover.keeper,
                 std::move(handover.held_output));
}

std::error_code OutputCapture::begin(os::NativeHandle pipe, os::NativeHandle process, os::ChildEndWatch::Ended ended,
                                     LogBuffer& log, std::size_t line_max, const os::LaunchedChild* keep_for,
                                     KeeperFailed keeper_failed, os::OutputKeeper keeper, std::string held_output) {
    std::shared_ptr<CaptureState> state;
    try {
        state = std::make_shared<CaptureState>();
        if (keep_for != nullptr) state->keep_for = *keep_for;
        state->keeper_failed = std::move(keeper_failed);
    } catch (const std::bad_alloc&) {
        os::close_handle(pipe);
        os::end_output_keeper(keeper, keeper_end_timeout);
        return os::system_error_from_errno(ENOMEM);
    }
    // From here on the state owns the keeper: a capture that cannot start ends it.
    state->keeper = keeper;
    state->held_output = std::move(held_output);
    state->pipe_handle = pipe;
    state->log = &log;
    const auto abandon = [&state] { os::end_output_keeper(state->keeper, keeper_end_timeout); };
    if (process != os::no_handle) {
        if (const std::error_code error = state->watch.open(process, std::move(ended))) {
            os::close_handle(pipe);
            abandon();
            return error;
        }
    }
    // From here on the state owns the pipe: it is closed with the state on every way out.
    if (const std::error_code error = state->pipe.open(pipe, process != os::no_handle ? &state->watch : nullptr)) {
        abandon();
        return error;
    }
    try {
        auto splitter = std::make_unique<LineSplitter>(LogBuffer::capacity, line_max);
        // Detached: a capture that is not finished ends by itself at the end of its stream.
        std::thread([state, splitter = std::move(splitter), &log] {
            if (state->keep_for) {
                std::error_code keeper_error;
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->finishing) {
                        os::LaunchedChild child = *state->keep_for;
                        child.stderr_reader = state->pipe_handle;
                        // Without a keeper the child goes on as it would have: read while this run lasts.
                        const os::KeeperLaunch launched = os::launch_output_keeper(child);
                        if (launched.error)
                            keeper_error = launched.error;
                        else
                            state->keeper = launched.keeper;
                    }
                }
                // Outside the capture's lock: the report takes the supervisor's locks.
                if (keeper_error && state->keeper_failed) state->keeper_failed(keeper_error);
            }
            std::size_t held_taken = 0;
            run_capture(
                *splitter,
                [&state, &held_taken](char* buffer, std::size_t size) -> std::ptrdiff_t {
                    // What a keeper held and is not split yet stays with the rest that was not logged.
                    if (state->letting_go) return -1;
                    std::string& held = state->held_output;
                    if (held_taken == held.size()) return state->pipe.read(buffer, size);
                    const std::size_t taken = std::min(size, held.size() - held_taken);
                    std::memcpy(buffer, held.data() + held_taken, taken);
                    held_taken += taken;
                    if (held_taken == held.size()) {
                        std::string().swap(held);
                        held_taken = 0;
                    }
                    return static_cast<std::ptrdiff_t>(taken);
                },
                [&state, &log](LineBatch lines) {
                    // Under the capture's lock, so that once finish() has stopped the feed no line comes after.
                    std::lock_guard lock(state->mutex);
                    if (state->feeding) {
                        log.push_lines(lines);
                        state->logged += lines.size();
                    }
                });
            {
                std::lock_guard lock(state->mutex);
                if (state->letting_go) {
                    try {
                        state->unlogged = splitter->unlogged() + state->held_output.substr(held_taken);
                    } catch (const std::bad_alloc&) {
                        // That line is lost; the lines logged are still handed back.
                    }
                }
                state->pipe.close();
                state->ended = true;
                state->ended_signal.notify_all();
            }
            // A child that closed its standard error, or whose capture was finished while the system keeps it, may
            // not have ended yet: its end is still reported.
            state->watch.wait_reported();
            state->watch.close();
        }).detach();
    } catch (const std::bad_alloc&) {
        abandon();
        return os::system_error_from_errno(ENOMEM);
    } catch (const std::system_error& error) {  // no thread could be made
        abandon();
        return os::system_error_from_errno(error.code().value());
    }
    state_ = std::move(state);
    return {};
}

void OutputCapture::hand_back(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return;
    const std::shared_ptr<CaptureState> state = state_;
    std::unique_lock lock(state->mutex);
    if (state->finishing) return;
    state->letting_go = true;
    while (!state->ended && std::chrono::steady_clock::now() < deadline) {
        state->pipe.let_go();
        state->ended_signal.wait_for(lock, std::chrono::milliseconds(10));
    }
    // A read the system keeps: what it has read goes with this run.
    if (!state->ended) return;
    state->feeding = false;
    // Without a keeper nothing reads the pipe after this run, and nothing takes what it read.
    if (state->keeper.process == os::no_handle) return;
    std::string read_output;
    try {
        read_output = state->log->newest(state->logged, kept_output_bytes) + state->unlogged;
    } catch (const std::bad_alloc&) {
        return;
    }
    // The keeper goes on for the next run: no later finish() of this capture ends it.
    os::OutputKeeper keeper = std::exchange(state->keeper, {});
    lock.unlock();
    // No more than the keeper holds, from the start of a line: its bound would cut the oldest ones anyway.
    std::string_view kept(read_output);
    if (kept.size() > kept_output_bytes) {
        const std::size_t cut = kept.find('\n', kept.size() - kept_output_bytes - 1);
        kept.remove_prefix(cut == std::string_view::npos ? kept.size() : cut + 1);
    }
    os::hand_back_to_keeper(keeper, kept, deadline);
}

void OutputCapture::finish() {
    if (!state_) return;
    const std::shared_ptr<CaptureState> state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->finishing = true;
    const auto give_up = std::chrono::steady_clock::now() + capture_finish_timeout;
    while (!state->ended && std::chrono::steady_clock::now() < give_up) {
        // Asked again every few milliseconds: a read that was only beginning may have missed the last request.
        state->pipe.stop_waiting();
        state->ended_signal.wait_for(lock, std::chrono::milliseconds(10));
    }
    state->feeding = false;
    os::OutputKeeper keeper = std::exchange(state->keeper, {});
    lock.unlock();
    os::end_output_keeper(keeper, keeper_end_timeout);
}

}  // namespace quorvan
