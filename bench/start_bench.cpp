// Start latency: what starting a child costs the service, next to the least any launcher must do, namely
// digesting the file (4096-byte read()s fed to OpenSSL's SHA-256) and one posix_spawn of it with standard error
// on a pipe. Only the start is timed (manual time); ending the child and waiting for it is not.
//
//   BM_HandleStart / BM_PlainStart_TestChild: the whole start request, handle_start(), on the allowed test child
//     (about 130 KiB), against the plain start of the same file.
//   BM_ServiceStartPath_1MiB / BM_PlainStart_1MiB: the steps handle_start() takes (hash_executable, then
//     launch_child_process, then the capture's start) on a 1 MiB copy of the test child padded with zero bytes (its
//     digest differs, so handle_start() would refuse it; the steps are given its digest as the allowed one),
//     against the plain start of that copy.
//
// Every child gets the argument "ignored", so it reports its arguments and waits until it is ended.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and compare the medians.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/fatal_error.hpp"
#include "hub/http/limits.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "hub/supervision/output_capture.hpp"
#include "os/supervision.hpp"
#include "plain_sha256.hpp"
#include "temporary_file.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t padded_size = std::size_t{1} << 20;
const std::string child_argument = "ignored";

// The test child copied and padded with zero bytes to 1 MiB: a large allowed program, as the service pins it.
void write_padded_child(int file) {
    const int source = ::open(QUORVAN_TEST_CHILD, O_RDONLY | O_CLOEXEC);
    if (source < 0) quorvan::fatal_error("cannot open the test child");
    std::vector<char> bytes(padded_size, '\0');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count = ::read(source, bytes.data() + filled, bytes.size() - filled);
        if (count < 0) quorvan::fatal_error("cannot read the test child");
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
        if (filled == bytes.size()) quorvan::fatal_error("the test child is not smaller than 1 MiB");
    }
    ::close(source);
    if (::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        quorvan::fatal_error("cannot write the padded executable");
    if (::fchmod(file, 0700) != 0) quorvan::fatal_error("cannot make the padded copy executable");
}

// Made on first use, removed when the program ends.
const std::string& padded_child() {
    static const TemporaryFile file("start-bench", write_padded_child);
    return file.path();
}

// The baseline: digest, then posix_spawn with standard error on a new pipe. Timed: the start only.
void plain_start(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(plain_sha256(path));
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) quorvan::fatal_error("cannot create a pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(child_argument.c_str()), nullptr};
        pid_t pid = 0;
        const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        const Clock::time_point end = Clock::now();
        if (error != 0) quorvan::fatal_error("posix_spawn failed");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pipe[0]);
    }
}

void BM_PlainStart_TestChild(benchmark::State& state) { plain_start(state, QUORVAN_TEST_CHILD); }
void BM_PlainStart_1MiB(benchmark::State& state) { plain_start(state, padded_child()); }

// The service's supervisor with the log and events it writes to, as the hub makes them; kept for the process, as the
// service keeps its hub, since captures may still append while the benchmark ends.
quorvan::Supervisor& supervisor() {
    static auto* const events = new quorvan::ServiceEvents;
    static auto* const log = new quorvan::LogBuffer;
    const quorvan::Limits limits;
    static auto* const made = new quorvan::Supervisor(*log, *events, limits.supervision());
    return *made;
}

// The log the capture of a bare launch appends to.
quorvan::LogBuffer& capture_log() {
    static auto* const log = new quorvan::LogBuffer;
    return *log;
}

void BM_HandleStart(benchmark::State& state) {
    const std::string path = QUORVAN_TEST_CHILD;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const quorvan::Supervisor::LaunchAnswer reply = supervisor().handle_start(path, child_argument);
        const Clock::time_point end = Clock::now();
        if (!reply.text.empty() || reply.busy) quorvan::fatal_error("handle_start refused: " + reply.text);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        supervisor().handle_stop();
    }
}

void BM_ServiceStartPath_1MiB(benchmark::State& state) {
    const std::string& path = padded_child();
    // Taken as the allowed digest, so that the file is pinned as the allowed program is.
    const quorvan::os::Sha256Digest digest = plain_sha256(path);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const quorvan::os::HashedExecutable hashed = quorvan::os::hash_executable(path, digest);
        if (hashed.error) quorvan::fatal_error("hash_executable failed");
        benchmark::DoNotOptimize(hashed.digest);
        const quorvan::os::LaunchedChild launched =
            quorvan::os::launch_child_process(hashed.pinned, path, child_argument);
        if (launched.error) quorvan::fatal_error("launch_child_process failed");
        quorvan::OutputCapture capture;
        if (capture.start(
                launched.stderr_reader, launched.child.process, [](const quorvan::os::ChildExit&) {}, capture_log()))
            quorvan::fatal_error("the capture did not start");
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        quorvan::os::terminate_and_wait(launched.child);
        capture.finish();
        quorvan::os::close_child(launched.child);
    }
}

BENCHMARK(BM_HandleStart)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainStart_TestChild)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceStartPath_1MiB)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainStart_1MiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
