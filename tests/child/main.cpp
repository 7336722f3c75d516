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
//   "fd-links"       (Linux) the same, each as "fd=<n> <what it is open on>" (/proc/self/fd's link), then exit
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
//   "silent-grandchild:<tag>"
//                    start a grandchild in the child's group (on Windows its Job, with the argument "silent:<tag>")
//                    that writes nothing once started and waits until ended, so that only ending it ends it, then
//                    wait until ended
//   "ticks:<tag>"    what the grandchild runs on Windows: write those lines itself
//   "load-library:<name>"
//                    (Windows) LoadLibraryW(<name>), then write four lines and wait until ended (on Linux one line,
//                    "library=windows-only", then wait). Texts are UTF-8, a path is the rest of its line, a code is
//                    decimal:
//                      image=<its own image path, GetModuleFileNameW(nullptr)>
//                      image_attributes=<GetFileAttributesW of that path, 0x and 8 hex digits> | error:<code>
//                      library=loaded <the loaded module's path> | failed error:<code>
//                      image_load_policy=no_remote:<0|1> no_low_label:<0|1> prefer_system32:<0|1>
//                                      | unqueryable error:<code> | unqueryable not-written
//                    as GetProcessMitigationPolicy(ProcessImageLoadPolicy) reports it; "not-written" when the call
//                    succeeds but leaves the policy as it was (a stub), error:127 when the system lacks the call
//   "every:<ms>[:<tag>]"
//                    write "tick <n>" (n from 1) every <ms> milliseconds until it is ended or its write fails
//   "burst:<ms>:<count>:<bytes>[:<tag>]"
//                    <ms> milliseconds later write <count> lines of <bytes> bytes each: "burst <n> " (n from 1)
//                    padded with 'x', then LF; then wait until ended
// (a tag only tells one child from another by its command line)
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
// Starts this program again with the one argument <request><tag>, holding the same standard handles.
void start_program_of_own(const wchar_t* request, const std::string& tag) {
    wchar_t program[32768];
    const DWORD length = GetModuleFileNameW(nullptr, program, 32768);
    if (length == 0 || length >= 32768) return;
    std::wstring command_line = L"\"" + std::wstring(program, length) + L"\" " + request;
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

void start_grandchild(const std::string& tag, bool) { start_program_of_own(L"ticks:", tag); }

void start_silent_grandchild(const std::string& tag) { start_program_of_own(L"silent:", tag); }

std::string utf8_of(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

std::wstring utf16_of(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Empty when the name cannot be had.
std::wstring module_path(HMODULE module) {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path;
}

// The policy as the system reports it. Looked up at run time: a system without the call must still run every other
// mode of this program. A value the call cannot leave in place tells a stub that returns success from a real answer.
void report_image_load_policy() {
    using Query = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    const FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProcessMitigationPolicy");
    if (found == nullptr) {
        std::fprintf(stderr, "image_load_policy=unqueryable error:%lu\n", GetLastError());
        return;
    }
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(found));
    constexpr DWORD untouched = 0xa5a5a5a5;  // reserved bits set: no real answer looks like this
    PROCESS_MITIGATION_IMAGE_LOAD_POLICY policy{};
    policy.Flags = untouched;
    if (!query(GetCurrentProcess(), ProcessImageLoadPolicy, &policy, sizeof policy))
        std::fprintf(stderr, "image_load_policy=unqueryable error:%lu\n", GetLastError());
    else if (policy.Flags == untouched)
        std::fputs("image_load_policy=unqueryable not-written\n", stderr);
    else
        std::fprintf(stderr, "image_load_policy=no_remote:%u no_low_label:%u prefer_system32:%u\n",
                     static_cast<unsigned>(policy.NoRemoteImages),
                     static_cast<unsigned>(policy.NoLowMandatoryLabelImages),
                     static_cast<unsigned>(policy.PreferSystem32Images));
}

// Where this program runs from and what the system made of a library it asks for by name: the tests see whether a
// library planted beside the client's copy of the program is loaded.
void report_library_load(const std::string& name) {
    const std::wstring image = module_path(nullptr);
    std::fprintf(stderr, "image=%s\n", utf8_of(image).c_str());
    const DWORD attributes = GetFileAttributesW(image.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        std::fprintf(stderr, "image_attributes=error:%lu\n", GetLastError());
    else
        std::fprintf(stderr, "image_attributes=0x%08lx\n", attributes);
    const HMODULE library = LoadLibraryW(utf16_of(name).c_str());
    if (library == nullptr)
        std::fprintf(stderr, "library=failed error:%lu\n", GetLastError());
    else
        std::fprintf(stderr, "library=loaded %s\n", utf8_of(module_path(library)).c_str());
    report_image_load_policy();
    std::fflush(stderr);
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

void report_library_load(const std::string&) {
    std::fputs("library=windows-only\n", stderr);
    std::fflush(stderr);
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
    if (request.rfind("silent-grandchild:", 0) == 0) {
#ifdef __linux__
        if (::fork() == 0) wait_until_ended();
#else
        start_silent_grandchild(request.substr(18));
#endif
        wait_until_ended();
    }
    if (request.rfind("ticks:", 0) == 0) return write_ticks(request.substr(6));
    if (request.rfind("load-library:", 0) == 0) {
        report_library_load(request.substr(13));
        wait_until_ended();
    }
    if (request.rfind("every:", 0) == 0) {
        const auto period = std::chrono::milliseconds(std::strtoul(request.c_str() + 6, nullptr, 10));
        for (unsigned long number = 1;; ++number) {
            if (std::fprintf(stderr, "tick %lu\n", number) < 0 || std::fflush(stderr) != 0) return 0;
            std::this_thread::sleep_for(period);
        }
    }
    if (request.rfind("burst:", 0) == 0) {
        char* rest = nullptr;
        const unsigned long delay = std::strtoul(request.c_str() + 6, &rest, 10);
        const unsigned long count = std::strtoul(rest + 1, &rest, 10);
        const std::size_t bytes = std::strtoul(rest + 1, nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        for (unsigned long number = 1; number <= count; ++number) {
            std::string line = "burst " + std::to_string(number) + " ";
            line.resize(std::max(line.size(), bytes) - 1, 'x');
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        std::fflush(stderr);
        wait_until_ended();
    }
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
    if (request == "fds" || request == "fd-links") {
        DIR* folder = opendir("/proc/self/fd");
        const int own = dirfd(folder);
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            char target[4096] = "";
            if (request == "fd-links") {
                const ssize_t size = readlinkat(own, entry->d_name, target, sizeof target - 1);
                target[size > 0 ? size : 0] = '\0';
                std::fprintf(stderr, "fd=%s %s\n", entry->d_name, target);
            } else {
                std::fprintf(stderr, "fd=%s\n", entry->d_name);
            }
        }
        closedir(folder);
        return 0;
    }
#endif
    wait_until_ended();
}
