// Reading the child's standard error on Linux, and closing descriptors.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

std::error_code PipeReader::open(NativeHandle pipe) {
    pipe_ = pipe;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return last_system_error();
    waker_ = wake;
    return {};
}

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    const int pipe = descriptor_of(pipe_);
    if (!draining_) {
        pollfd waits[] = {{pipe, POLLIN, 0}, {descriptor_of(waker_), POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0)
            if (errno != EINTR) return -1;
        if (waits[1].revents != 0) {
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

void PipeReader::close() {
    close_handle(std::exchange(pipe_, no_handle));
    close_handle(waker_.exchange(no_handle));
}

void close_handle(NativeHandle handle) {
    if (handle == no_handle) return;
    // EBADF means a descriptor was closed twice: the second close may have hit one that another thread reopened.
    if (::close(descriptor_of(handle)) != 0 && errno == EBADF)
        report_fault("fatal error: a descriptor was closed that was not open");
}

}  // namespace quorvan::os
