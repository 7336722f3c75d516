// Verification throughput: hash_executable next to the plain loop it must keep up with, 4096-byte read()s fed
// to SHA-256. All read the same 256 MiB file from the page cache.
//   BM_HashExecutable_Refused: a file with another digest than the allowed one, read once and never copied.
//   BM_HashExecutable_Allowed: the allowed file, read once, copied into a sealed memfd and digested again.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and compare the medians of bytes_per_second.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/fatal_error.hpp"
#include "os/supervision.hpp"
#include "plain_sha256.hpp"
#include "temporary_file.hpp"

namespace {

constexpr std::size_t file_size = std::size_t{256} << 20;

// 256 MiB of pseudo-random bytes, which no file system compresses or skips.
void write_bench_file(int file) {
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 88172645463325252ULL;
    for (std::size_t written = 0; written < file_size; written += block.size() * sizeof block[0]) {
        for (std::uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t bytes = block.size() * sizeof block[0];
        if (::write(file, block.data(), bytes) != static_cast<ssize_t>(bytes))
            quorvan::fatal_error("cannot write the benchmark file");
    }
}

// The file both benchmarks read: made on first use, removed when the program ends.
const std::string& bench_file() {
    static const TemporaryFile file("verify-bench", write_bench_file);
    return file.path();
}

void hash_executable_loop(benchmark::State& state, bool allowed) {
    const std::string& path = bench_file();
    const quorvan::os::Sha256Digest file_digest = plain_sha256(path);
    const quorvan::os::Sha256Digest pin_when = allowed ? file_digest : quorvan::os::Sha256Digest{};
    for (auto _ : state) {
        // The copy is released inside the loop: freeing it is part of every verification.
        const quorvan::os::HashedExecutable hashed = quorvan::os::hash_executable(path, pin_when);
        if (hashed.error || hashed.digest != file_digest)
            quorvan::fatal_error("hash_executable failed or disagrees with the plain loop");
        if ((hashed.pinned.handle() != quorvan::os::no_handle) != allowed)
            quorvan::fatal_error("hash_executable pinned what it should not, or the other way round");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_HashExecutable_Refused(benchmark::State& state) { hash_executable_loop(state, false); }
void BM_HashExecutable_Allowed(benchmark::State& state) { hash_executable_loop(state, true); }

void BM_PlainReadLoop(benchmark::State& state) {
    const std::string& path = bench_file();
    for (auto _ : state) benchmark::DoNotOptimize(plain_sha256(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

BENCHMARK(BM_HashExecutable_Refused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashExecutable_Allowed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
