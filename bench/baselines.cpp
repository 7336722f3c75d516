// The baselines bench/all.sh holds the service against: the least any implementation must do for the same work,
// timed on the same machine in the same run. Each command first does its work once untimed (libraries, page cache
// and the OpenSSL setup warm, as in the long-running service), then prints one figure per round on standard output
// (seconds, one per line); it fails with a message on standard error and a non-zero status when the work went
// wrong.
//
//   sha256 FILE ROUNDS           OpenSSL SHA-256 over the whole file, read into memory first (not timed)
//   start FILE ARG ROUNDS        digest FILE (4096-byte reads into OpenSSL) and posix_spawn it with ARG and its
//                                standard error on a pipe; the child is ended and reaped after the clock stops
//   capture CHILD COUNT ROUNDS   posix_spawn the test child with "lines:COUNT", then read its standard error in
//                                65536-byte pieces (the pipe's capacity, as the service reads) and discard them, from
//                                the spawn's return to the end of the stream; checks the byte count and the last line
//   ready PROGRAM ROUNDS         posix_spawn PROGRAM with NOTIFY_SOCKET set to a datagram socket of our own, from
//                                just before the spawn until READY=1 arrives; then SIGTERM and reap it

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex_text.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the baseline's digest from being optimised away.
volatile unsigned char digest_sink = 0;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "baselines: %s\n", message.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

unsigned rounds_from(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value < 1 || value > 100000) fail("rounds must be 1 to 100000");
    return static_cast<unsigned>(value);
}

std::array<unsigned char, 32> sha256(const unsigned char* data, std::size_t size) {
    std::array<unsigned char, 32> digest{};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data, size) != 1 || EVP_DigestFinal_ex(context, digest.data(), nullptr) != 1)
        fail("SHA-256 failed");
    EVP_MD_CTX_free(context);
    return digest;
}

std::array<unsigned char, 32> sha256_of_file(const char* path) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) fail(std::string("cannot open ") + path);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::array<unsigned char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(file, buffer.data(), buffer.size());
        if (count < 0) fail(std::string("cannot read ") + path);
        if (count == 0) break;
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<unsigned char, 32> digest{};
    EVP_DigestFinal_ex(context, digest.data(), nullptr);
    EVP_MD_CTX_free(context);
    ::close(file);
    return digest;
}

// Prints the digest on standard error, so the caller can check the service's refusal names the same one.
void sha256_in_memory(const char* path, unsigned rounds) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0) fail(std::string("cannot open ") + path);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file, bytes.data() + filled, bytes.size() - filled);
        if (count <= 0) fail(std::string("cannot read ") + path);
        filled += static_cast<std::size_t>(count);
    }
    ::close(file);
    const std::array<unsigned char, 32> first = sha256(bytes.data(), bytes.size());
    for (unsigned round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        const std::array<unsigned char, 32> digest = sha256(bytes.data(), bytes.size());
        const double took = seconds_since(start);
        if (digest != first) fail("SHA-256 gave two different digests for the same bytes");
        std::printf("%.9f\n", took);
    }
    std::fprintf(stderr, "digest %s\n",
                 quorvan::testing::hex({reinterpret_cast<const char*>(first.data()), first.size()}).c_str());
}

struct Spawned {
    pid_t pid;
    int reader;
};

// posix_spawn with standard error on a new pipe, as the service launches its child.
Spawned spawn_with_stderr_pipe(const char* path, const std::string& argument) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) fail("cannot create a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (error != 0) fail(std::string("posix_spawn failed: ") + std::strerror(error));
    return {pid, pipe[0]};
}

void end_child(const Spawned& child) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.reader);
}

void plain_start(const char* path, const std::string& argument, unsigned rounds) {
    for (unsigned round = 0; round <= rounds; ++round) {
        const Clock::time_point start = Clock::now();
        const std::array<unsigned char, 32> digest = sha256_of_file(path);
        const Spawned child = spawn_with_stderr_pipe(path, argument);
        const double took = seconds_since(start);
        digest_sink = digest[0];
        if (round > 0) std::printf("%.9f\n", took);
        end_child(child);
    }
}

void plain_capture(const char* child_path, unsigned long long count, unsigned rounds) {
    // The child writes its header lines (argc, argv) before the numbered ones.
    char last[41];
    std::snprintf(last, sizeof last, "line %010llu xxxxxxxxxxxxxxxxxxxxxxx\n", count);
    const std::string_view last_line(last, 40);
    const std::size_t numbered_bytes = static_cast<std::size_t>(count) * 40;
    std::vector<char> buffer(64 * 1024);
    for (unsigned round = 0; round <= rounds; ++round) {
        const Spawned child = spawn_with_stderr_pipe(child_path, "lines:" + std::to_string(count));
        const Clock::time_point start = Clock::now();
        std::size_t bytes = 0;
        std::string tail;
        for (;;) {
            const ssize_t got = ::read(child.reader, buffer.data(), buffer.size());
            if (got < 0) fail("read failed");
            if (got == 0) break;
            bytes += static_cast<std::size_t>(got);
            // Keeps the last 40 bytes without touching every byte of the stream.
            if (static_cast<std::size_t>(got) >= 40) {
                tail.assign(buffer.data() + got - 40, 40);
            } else {
                tail.append(buffer.data(), static_cast<std::size_t>(got));
                if (tail.size() > 40) tail.erase(0, tail.size() - 40);
            }
        }
        const double took = seconds_since(start);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.reader);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the child did not exit cleanly");
        if (bytes < numbered_bytes || tail != last_line)
            fail("lines were lost: " + std::to_string(bytes) + " bytes, last line '" + tail + "'");
        if (round > 0) std::printf("%.9f\n", took);
    }
}

void ready(const char* program, unsigned rounds) {
    char folder[] = "/tmp/quorvan-ready-XXXXXX";
    if (::mkdtemp(folder) == nullptr) fail("cannot create a folder for the notify socket");
    const std::string socket_path = std::string(folder) + "/notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (notify < 0 || ::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot bind the notify socket");
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment_text.emplace_back(*entry);
    environment_text.push_back("NOTIFY_SOCKET=" + socket_path);
    std::vector<char*> environment;
    for (std::string& entry : environment_text) environment.push_back(entry.data());
    environment.push_back(nullptr);

    std::array<char, 4096> message{};
    for (unsigned round = 0; round <= rounds; ++round) {
        char* argv[] = {const_cast<char*>(program), nullptr};
        pid_t pid = 0;
        const Clock::time_point start = Clock::now();
        const int error = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environment.data());
        if (error != 0) fail(std::string("posix_spawn failed: ") + std::strerror(error));
        bool is_ready = false;
        while (!is_ready) {
            pollfd wait_for{notify, POLLIN, 0};
            if (::poll(&wait_for, 1, 10000) != 1) {
                ::kill(pid, SIGKILL);
                fail("no READY=1 within 10 s");
            }
            const ssize_t got = ::recv(notify, message.data(), message.size() - 1, 0);
            if (got < 0) fail("cannot read the notify socket");
            const std::string text = "\n" + std::string(message.data(), static_cast<std::size_t>(got)) + "\n";
            is_ready = text.find("\nREADY=1\n") != std::string::npos;
        }
        const double took = seconds_since(start);
        if (round > 0) std::printf("%.9f\n", took);
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the program did not stop cleanly on SIGTERM");
        // What it said while stopping is not for the next round.
        while (::recv(notify, message.data(), message.size(), MSG_DONTWAIT) > 0) {
        }
    }
    ::close(notify);
    ::unlink(socket_path.c_str());
    ::rmdir(folder);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "sha256" && argc == 4) {
        sha256_in_memory(argv[2], rounds_from(argv[3]));
    } else if (command == "start" && argc == 5) {
        plain_start(argv[2], argv[3], rounds_from(argv[4]));
    } else if (command == "capture" && argc == 5) {
        plain_capture(argv[2], std::strtoull(argv[3], nullptr, 10), rounds_from(argv[4]));
    } else if (command == "ready" && argc == 4) {
        ready(argv[2], rounds_from(argv[3]));
    } else {
        std::fprintf(stderr,
                     "usage: baselines sha256 FILE ROUNDS | start FILE ARG ROUNDS | capture CHILD COUNT ROUNDS |"
                     " ready PROGRAM ROUNDS\n");
        return 2;
    }
    return 0;
}
