// Reading the child's standard error on Windows, watching for the child's end, and closing handles.

#include <windows.h>

#include <algorithm>
#include <utility>

#include "os/supervision.hpp"
#include "os/system_error.hpp"
#include "windows/handle.hpp"

namespace quorvan::os {

std::ptrdiff_t read_pipe(NativeHandle pipe, char* buffer, std::size_t size) {
    const auto request = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    DWORD count = 0;
    if (::ReadFile(to_handle(pipe), buffer, request, &count, nullptr)) return static_cast<std::ptrdiff_t>(count);
    switch (::GetLastError()) {
        // Every writing end is closed (109), the pipe is being closed (232) or has no other end (233).
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return 0;
        default: return -1;
    }
}

namespace {

void CALLBACK child_ended(void* watch, BOOLEAN) { static_cast<ChildEndWatch*>(watch)->report(); }

}  // namespace

std::error_code ChildEndWatch::open(NativeHandle process, Ended ended) {
    // A handle of its own: the pool may still wait on it after the child's record has closed its own.
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), to_handle(process), ::GetCurrentProcess(), &own,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
        return last_system_error();
    process_ = to_native(own);
    const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return last_system_error();
    done_ = to_native(done);
    ended_ = std::move(ended);
    HANDLE wait = nullptr;
    if (!::RegisterWaitForSingleObject(&wait, own, child_ended, this, INFINITE, WT_EXECUTEONLYONCE))
        return last_system_error();
    wait_ = to_native(wait);
    return {};
}

void ChildEndWatch::report() {
    if (!reported_.exchange(true)) {
        DWORD exit_code = 0;
        if (::GetExitCodeProcess(to_handle(process_), &exit_code)) ended_(ChildExit{false, exit_code});
    }
    ::SetEvent(to_handle(done_));
}

void ChildEndWatch::wait_reported() {
    if (wait_ != no_handle) ::WaitForSingleObject(to_handle(done_), INFINITE);
}

void ChildEndWatch::close() {
    // Waits for a report in progress; one not begun never begins.
    if (wait_ != no_handle) ::UnregisterWaitEx(to_handle(std::exchange(wait_, no_handle)), INVALID_HANDLE_VALUE);
    reported_ = true;
    close_handle(std::exchange(done_, no_handle));
    close_handle(std::exchange(process_, no_handle));
}

// The watch reports by itself: a read only takes the pipe.
std::error_code PipeReader::open(NativeHandle pipe, ChildEndWatch* watch) {
    pipe_ = pipe;
    watch_ = watch;
    return {};
}

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    if (waker_ == no_handle) {
        // The thread that reads, as a handle another thread can cancel its waiting read through.
        HANDLE reading_thread = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &reading_thread,
                               THREAD_TERMINATE, FALSE, 0))
            return -1;
        waker_ = to_native(reading_thread);
    }
    if (letting_go_) return -1;
    if (!draining_ && !stopping_) {
        const std::ptrdiff_t got = read_pipe(pipe_, buffer, size);
        // A read that stop_waiting() cancelled fails with ERROR_OPERATION_ABORTED; any other outcome stands.
        if (got >= 0 || !stopping_) return got;
    }
    if (letting_go_) return -1;
    if (!draining_) {
        // What the pipe holds now is the most that is still read: a writer that goes on cannot hold the capture.
        DWORD available = 0;
        if (!::PeekNamedPipe(to_handle(pipe_), nullptr, 0, nullptr, &available, nullptr)) available = 0;
        drain_left_ = available;
        draining_ = true;
    }
    if (drain_left_ == 0) return 0;
    // Does not wait: the pipe holds at least this much, and this is its only reader. A repeated stop_waiting() may
    // still cancel it (fails with ERROR_OPERATION_ABORTED) before it completes: it is made again.
    std::ptrdiff_t got = -1;
    for (int attempt = 0; attempt < 3 && got < 0; ++attempt)
        got = read_pipe(pipe_, buffer, std::min(size, drain_left_));
    if (got > 0) drain_left_ -= static_cast<std::size_t>(got);
    return got;
}

void PipeReader::stop_waiting() {
    stopping_ = true;
    // A read that is only beginning misses the cancellation; the caller asks again until the reading thread is done.
    const NativeHandle reading_thread = waker_;
    if (reading_thread != no_handle) ::CancelSynchronousIo(to_handle(reading_thread));
}

void close_handle(NativeHandle handle) {
    if (handle != no_handle) ::CloseHandle(to_handle(handle));
}

}  // namespace quorvan::os
