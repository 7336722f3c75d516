#pragma once

// What the console programs of the Wine runs share: their exit statuses, the machine-readable lines they print
// (space-separated key=value pairs, read by the scripts), their numeric arguments, and Windows handles closed on
// every path.

#include <windows.h>

#include <cstdio>
#include <string>

namespace quorvan::testing {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// One line, flushed at once: a script polls for it while the program still runs.
inline void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string field(const char* name, unsigned long value) {
    return std::string(" ") + name + "=" + std::to_string(value);
}

// A whole decimal number in 0..4294967295; anything else (sign, blanks, trailing text, overflow) is refused.
inline bool parse_dword(const char* text, DWORD& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    unsigned long long accumulated = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
        accumulated = accumulated * 10 + static_cast<unsigned long long>(*digit - '0');
        if (accumulated > 0xFFFFFFFFull) return false;
    }
    value = static_cast<DWORD>(accumulated);
    return true;
}

// A handle that `Close` (a function object type) closes when it goes, unless it is null.
template <typename Handle, typename Close>
class ClosedOnExit {
public:
    explicit ClosedOnExit(Handle handle) : handle_(handle) {}
    ClosedOnExit(const ClosedOnExit&) = delete;
    ClosedOnExit& operator=(const ClosedOnExit&) = delete;
    ~ClosedOnExit() {
        if (handle_ != nullptr) Close{}(handle_);
    }
    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    Handle handle_;
};

}  // namespace quorvan::testing
