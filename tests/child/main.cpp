// A child for the tests, allowed by the test build of the service. It reports its arguments and then does
// what its one argument asks (hex keeps any byte intact; a Windows command line holds at most 32767 characters):
//   "write:<hex>"    write those bytes to standard error, then exit
//   "stdout:<text>"  write the text to standard output, then exit
//   "exit"           exit at once
//   "exit:<code>[:<ms>]"
//                    exit with that status, after that many milliseconds (at once without)
//   "stat:<path>"    (Linux) look the path up, then wait until ended: on a filesystem that never answers, the lookup
//                    keeps the child in the kernel, where even SIGKILL waits for the answer
//   "fds"            (Linux) list its open descriptors on standard error, then exit
//   "lines:<count>"  write <count> numbered 40-byte lines to standard error as fast as it can, then exit:
//                    "line 0000000001 " padded with 'x' to 39 characters, then LF; numbers count from 1
//   "write-live:<hex>"
//                    write those bytes to standard error, 200 ms later the line "still alive", then wait until ended
//   "long-line:<count>"
//                    write one line of <count> bytes, "ab\u20ac" repeated and cut to the count, without LF, then exit
//   "grandchild:<tag>"
//                    start a grandchild that holds standard error and writes "grandchild <tag> <n>" (n from 1) every
//                    20 ms until it is ended or its write fails, then wait until ended
//   "escaping-grandchild:<tag>"
//                    the same, but the grandchild first leaves the child's process group and session (setsid; on
//                    Windows it stays in the child's Job, which it cannot leave)
//   "ticks:<tag>"    what the grandchild runs on Windows: write those lines itself
//   anything else    wait until ended
// Every run first writes "argc=<n>" and one "argv[i]=<hex>" line per argument after argv[0] to standard error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#if __has_include(<dirent.h>)
#include <dirent.h>
#endif
#if __has_include(<unistd.h>) && defined(__linux__)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/hex_text.hpp"

namespace {

using quorvan::testing::hex;

std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

[[noreturn]] void wait_until_ended() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The grandchild's lines, until a write fails (on Linux the closed pipe's SIGPIPE ends it first).
int write_ticks(const std::string& tag) {
    for (unsigned long number = 1;; ++number) {
        if (std::fprintf(stderr, "grandchild %s %lu\n", tag.c_str(), number) < 0 || std::fflush(stderr) != 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int write_long_line(unsigned long long count) {
    const std::string unit = "ab\xe2\x82\xac";
    std::string piece;
    while (piece.size() < 65536) piece += unit;  // a whole number of units, so that each piece starts with one
    for (unsigned long long written = 0; written < count;) {
        const std::size_t size = static_cast<std::size_t>(std::min<unsigned long long>(piece.size(), count - written));
        if (std::fwrite(piece.data(), 1, size, stderr) != size) return 1;
        written += size;
    }
    return 0;
}

void start_grandchild(const std::string& tag, bool escaping);

}  // namespace

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <vector>

namespace {
// The arguments as the runtime parsed the UTF-16 command line, in UTF-8 (the narrow ones are in the code page).
std::vector<std::string> utf8_arguments(int argc, wchar_t** wide) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(text);
    }
    return arguments;
}
}  // namespace

int run(int argc, char** argv);

namespace {
// The grandchild is this program again, running "ticks:<tag>", with the same standard error.
void start_grandchild(const std::string& tag, bool) {
    wchar_t program[32768];
    const DWORD length = GetModuleFileNameW(nullptr, program, 32768);
    if (length == 0 || length >= 32768) return;
    std::wstring command_line = L"\"" + std::wstring(program, length) + L"\" ticks:";
    for (const char c : tag) command_line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION created{};
    if (CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created)) {
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
    }
}
}  // namespace

int wmain(int argc, wchar_t** wide_argv) {
    // Bytes must reach the pipe as written: text mode would turn each LF into CR LF.
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> arguments = utf8_arguments(argc, wide_argv);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return run(argc, argv.data());
}

int run(int argc, char** argv) {
#else
namespace {
void start_grandchild(const std::string& tag, bool escaping) {
#ifdef __linux__
    std::fflush(stderr);
    if (::fork() == 0) {
        if (escaping) ::setsid();
        std::exit(write_ticks(tag));
    }
#else
    static_cast<void>(tag);
    static_cast<void>(escaping);
#endif
}
}  // namespace

int main(int argc, char** argv) {
#endif
    std::fprintf(stderr, "argc=%d\n", argc);
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "argv[%d]=%s\n", i, hex(argv[i]).c_str());
    std::fflush(stderr);
    const std::string request = argc > 1 ? argv[1] : "";
    if (request.rfind("write:", 0) == 0) {
        const std::string bytes = unhex(request.substr(6));
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        return 0;
    }
    if (request.rfind("stdout:", 0) == 0) {
        std::fputs(request.substr(7).c_str(), stdout);
        return 0;
    }
    if (request == "exit") return 0;
    if (request.rfind("exit:", 0) == 0) {
        char* rest = nullptr;
        const int code = static_cast<int>(std::strtol(request.c_str() + 5, &rest, 10));
        if (*rest == ':') std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(rest + 1, nullptr, 10)));
        return code;
    }
    if (request.rfind("write-live:", 0) == 0) {
        const std::string bytes = unhex(request.substr(11));
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::fputs("still alive\n", stderr);
        std::fflush(stderr);
        wait_until_ended();
    }
    if (request.rfind("long-line:", 0) == 0) return write_long_line(std::strtoull(request.c_str() + 10, nullptr, 10));
    for (const std::string mode : {"grandchild:", "escaping-grandchild:"}) {
        if (request.rfind(mode, 0) == 0) {
            start_grandchild(request.substr(mode.size()), mode == "escaping-grandchild:");
            wait_until_ended();
        }
    }
    if (request.rfind("ticks:", 0) == 0) return write_ticks(request.substr(6));
    if (request.rfind("lines:", 0) == 0) {
        const unsigned long long count = std::strtoull(request.c_str() + 6, nullptr, 10);
        // Whole lines in big writes, the number counted in place: the reader, not the child, should be what
        // limits the rate.
        std::string line = "line 0000000000 xxxxxxxxxxxxxxxxxxxxxxx\n";
        constexpr std::size_t lines_per_write = 1638;
        std::string block;
        block.reserve(line.size() * lines_per_write);
        for (unsigned long long number = 1; number <= count;) {
            block.clear();
            for (std::size_t i = 0; i < lines_per_write && number <= count; ++i, ++number) {
                for (std::size_t digit = 14; digit >= 5; --digit) {
                    if (line[digit] != '9') {
                        ++line[digit];
                        break;
                    }
                    line[digit] = '0';
                }
                block += line;
            }
            if (std::fwrite(block.data(), 1, block.size(), stderr) != block.size()) return 1;
        }
        return 0;
    }
#if defined(__linux__)
    if (request == "nice") {
        // The priority it was launched with, then it waits: the service must not pass on its lowered one.
        std::fprintf(stderr, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
        std::fflush(stderr);
        wait_until_ended();
    }
#endif
#if defined(__linux__)
    if (request.rfind("stat:", 0) == 0) {
        struct stat status {};
        ::stat(request.c_str() + 5, &status);
        wait_until_ended();
    }
#endif
#if __has_include(<dirent.h>) && defined(__linux__)
    if (request == "fds") {
        DIR* folder = opendir("/proc/self/fd");
        const int own = dirfd(folder);
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            std::fprintf(stderr, "fd=%s\n", entry->d_name);
        }
        closedir(folder);
        return 0;
    }
#endif
    wait_until_ended();
}
