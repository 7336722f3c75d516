// Reading the child's standard error on Linux, watching for the child's end beside it, and closing descriptors.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "linux/descriptor.hpp"
#include "os/supervision.hpp"
#include "os/system_error.hpp"

namespace quorvan::os {

std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor_of(pipe), buffer, size);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        return errno == EPIPE ? 0 : -1;
    }
}

std::error_code ChildEndWatch::open(NativeHandle process, Ended ended) {
    // A pidfd of its own: the reading thread may still wait on it after the child's record has closed its own.
    const int own = ::fcntl(descriptor_of(process), F_DUPFD_CLOEXEC, 3);
    if (own < 0) return last_system_error();
    process_ = own;
    ended_ = std::move(ended);
    return {};
}

void ChildEndWatch::report() {
    if (reported_.exchange(true)) return;
    // Not collected: the child's record collects it, once the service has seen its end too.
    if (const std::optional<ChildExit> exit = wait_for_child_end(ChildProcess{process_}, std::chrono::milliseconds(0)))
        ended_(*exit);
}

void ChildEndWatch::wait_reported() {
    const int pidfd = descriptor_of(pending());
    if (pidfd < 0) return;
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    // Should the wait fail, nothing is reported from here: the service still sees the end when it next ends the
    // child.
    if (ended.revents != 0) report();
}

void ChildEndWatch::close() {
    reported_ = true;
    close_handle(std::exchange(process_, no_handle));
}

std::error_code PipeReader::open(NativeHandle pipe, ChildEndWatch* watch) {
    pipe_ = pipe;
    watch_ = watch;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return last_system_error();
    waker_ = wake;
    return {};
}

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    const int pipe = descriptor_of(pipe_);
    if (letting_go_) return -1;
    if (!draining_) {
        pollfd waits[] = {{pipe, POLLIN, 0}, {descriptor_of(waker_), POLLIN, 0}, {-1, POLLIN, 0}};
        for (;;) {
            // The child's end is reported as it comes, even while a descendant keeps the pipe open.
            waits[2].fd = watch_ != nullptr ? descriptor_of(watch_->pending()) : -1;
            if (::poll(waits, 3, -1) < 0) {
                if (errno != EINTR) return -1;
                continue;
            }
            if (waits[2].revents != 0) watch_->report();
            if (waits[0].revents != 0 || waits[1].revents != 0) break;
        }
        if (waits[1].revents != 0) {
            if (letting_go_) return -1;
            // What the pipe holds now is the most that is still read: a writer that goes on cannot hold the
            // capture.
            int available = 0;
            if (::ioctl(pipe, FIONREAD, &available) != 0) available = 0;
            drain_left_ = static_cast<std::size_t>(available);
            draining_ = true;
        }
    }
    if (draining_) {
        if (drain_left_ == 0) return 0;
        size = std::min(size, drain_left_);
    }
    // Does not wait: the pipe is readable, or holds at least the bytes still to drain (this is its only reader).
    const std::ptrdiff_t got = read_pipe(pipe_, buffer, size);
    if (draining_ && got > 0) drain_left_ -= static_cast<std::size_t>(got);
    return got;
}

void PipeReader::stop_waiting() {
    stopping_ = true;
    const int wake = descriptor_of(waker_);
    const std::uint64_t one = 1;
    if (wake >= 0 && ::write(wake, &one, sizeof one) < 0) {
        // Only an overflowing count fails, and the count already wakes the reader.
    }
}

void close_handle(NativeHandle handle) {
    if (handle == no_handle) return;
    // EBADF means a descriptor was closed twice: the second close may have hit one that another thread reopened.
    if (::close(descriptor_of(handle)) != 0 && errno == EBADF)
        report_fault("fatal error: a descriptor was closed that was not open");
}

}  // namespace quorvan::os
