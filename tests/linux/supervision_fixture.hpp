#pragma once

// What the tests of the Linux side of os/supervision.hpp share (executable_pinning, sha256, child_launch and
// pipe_reader): a folder of the test's own, files written into it and digested here to compare with, and a child
// launched from a pinned copy that is ended and released on every way out of a test.

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "os/supervision.hpp"

namespace quorvan::os::supervision_testing {

namespace fs = std::filesystem;
using Digest = std::array<std::uint8_t, 32>;

inline Digest sha256_of(const std::string& bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

inline std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::string pseudo_random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242U;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// Hashes the file as the allowed program, so that it is pinned.
inline HashedExecutable hash_and_pin(const std::string& path) {
    return hash_executable(path, sha256_of(contents_of(path)));
}

// Everything a memfd holds, read by offset so that its position does not matter.
inline std::string copy_contents(NativeHandle memfd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(memfd), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

inline std::set<std::string> descriptors_of(const std::string& process) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/" + process + "/fd")) names.insert(entry.path().filename());
    return names;
}

inline std::string pid_of(NativeHandle pidfd) {
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(fdinfo, line))
        if (line.rfind("Pid:", 0) == 0) return std::to_string(std::stoi(line.substr(4)));
    return "";
}

// Everything the pipe gives until every writer has closed it, or what came until the deadline.
inline std::string read_until_end_or(NativeHandle reader, std::chrono::milliseconds timeout, bool& ended) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{static_cast<int>(reader), POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[4096];
        const std::ptrdiff_t got = read_pipe(reader, buffer, sizeof buffer);
        ended = got <= 0;
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Ends and releases a launched child on every way out of a test.
struct Launch {
    LaunchedChild launched;
    ~Launch() {
        terminate_and_wait(launched.child);
        close_child(launched.child);
        close_handle(launched.stderr_reader);
    }
};

class SupervisionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The children's messages are compared in English.
        ::setenv("LC_ALL", "C", 1);
    }

    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/supervision-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override { fs::remove_all(dir_); }

    // A copy of a system program in the test's own directory.
    fs::path program_copy(const std::string& name, const fs::path& source) {
        const fs::path copy = dir_ / name;
        write_file(copy, contents_of(source), 0755);
        return copy;
    }

    // A copy of `source` named `name`, pinned and launched with `arg`.
    Launch launch_copy(const std::string& name, const fs::path& source, const std::string& arg) {
        const fs::path copy = program_copy(name, source);
        const HashedExecutable hashed = hash_and_pin(copy.string());
        EXPECT_EQ(hashed.error, std::error_code());
        return Launch{launch_child_process(hashed.pinned, copy.string(), arg)};
    }

    fs::path dir_;
};

}  // namespace quorvan::os::supervision_testing
