// Capture throughput: a forked writer sends five million 40-byte lines (39 characters and LF, 200 MB) through a
// pipe in 65520-byte writes. BM_CaptureToLog reads them with capture_lines() into the real log
// (LogBuffer::push_lines), as the service does with a child's standard error; BM_ReadAndDiscard reads the same stream
// in pieces of the capture's read size and throws them away, the least any reader must do. Both report
// items_per_second = lines/s. Every run checks that all bytes (baseline) or the last line (capture: the log's last
// entry) arrived. Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true and compare the medians.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "hub/fatal_error.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "os/supervision.hpp"

namespace {

constexpr std::size_t line_count = 5'000'000;
constexpr std::size_t line_size = 40;  // 39 characters and LF
constexpr std::size_t lines_per_write = 1638;
constexpr std::size_t total_bytes = line_count * line_size;

const std::string& filler_line() {
    static const std::string line = std::string(39, 'x') + '\n';
    return line;
}

// The last line differs from all others, so the log's last entry shows that the stream's tail arrived.
const std::string& last_line() {
    static const std::string line = "last line of " + std::to_string(line_count) + std::string(39 - 20, '.') + '\n';
    return line;
}

struct Writer {
    pid_t pid;
    int reader;
};

// Forks a child that writes the whole stream to a pipe and exits. The child only calls write() and _exit().
Writer start_writer() {
    static_assert(line_count % lines_per_write != 0);
    if (last_line().size() != line_size) quorvan::fatal_error("the last line has the wrong size");
    std::string block;
    for (std::size_t i = 0; i < lines_per_write; ++i) block += filler_line();
    std::string tail;
    for (std::size_t i = 0; i < line_count % lines_per_write - 1; ++i) tail += filler_line();
    tail += last_line();

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) quorvan::fatal_error("cannot create a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) quorvan::fatal_error("cannot fork");
    if (pid == 0) {
        ::close(pipe[0]);
        const auto write_all = [&](const std::string& bytes) {
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t count = ::write(pipe[1], bytes.data() + done, bytes.size() - done);
                if (count <= 0) ::_exit(1);
                done += static_cast<std::size_t>(count);
            }
        };
        for (std::size_t i = 0; i < line_count / lines_per_write; ++i) write_all(block);
        write_all(tail);
        ::_exit(0);
    }
    ::close(pipe[1]);
    return {pid, pipe[0]};
}

void finish_writer(const Writer& writer) {
    ::close(writer.reader);
    int status = 0;
    if (::waitpid(writer.pid, &status, 0) != writer.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        quorvan::fatal_error("the writer did not finish cleanly");
}

void BM_ReadAndDiscard(benchmark::State& state) {
    std::vector<char> buffer(quorvan::capture_read_size);
    for (auto _ : state) {
        const Writer writer = start_writer();
        std::size_t bytes = 0;
        for (;;) {
            const std::ptrdiff_t count = quorvan::os::read_pipe(writer.reader, buffer.data(), buffer.size());
            if (count < 0) quorvan::fatal_error("read failed");
            if (count == 0) break;
            bytes += static_cast<std::size_t>(count);
        }
        benchmark::DoNotOptimize(buffer.data());
        finish_writer(writer);
        if (bytes != total_bytes) quorvan::fatal_error("bytes were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_CaptureToLog(benchmark::State& state) {
    const std::string expected_tail = last_line();  // the rendered log ends with the last entry and its LF
    quorvan::LogBuffer log_buffer;
    for (auto _ : state) {
        const Writer writer = start_writer();
        // As the service captures: lines of a read that the log would not keep are not handed to it.
        quorvan::capture_lines(
            [&](char* buffer, std::size_t size) { return quorvan::os::read_pipe(writer.reader, buffer, size); },
            [&](quorvan::LineBatch batch) { log_buffer.push_lines(batch); }, quorvan::LogBuffer::capacity);
        finish_writer(writer);
        state.PauseTiming();
        const std::string log = log_buffer.render();
        if (log.size() < expected_tail.size() ||
            log.compare(log.size() - expected_tail.size(), std::string::npos, expected_tail) != 0)
            quorvan::fatal_error("the log's last entry is not the stream's last line");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * line_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

BENCHMARK(BM_CaptureToLog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndDiscard)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
