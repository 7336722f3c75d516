#pragma once

// How the platform layer reports failure, and the texts of system errors. Each platform folder implements them in
// its system_error.cpp.
//
// One convention for every function that os/ declares: a failure is a std::error_code, empty on success. A function
// that only acts returns it; one that also makes something returns a struct whose `error` is that code
// (HashedExecutable, LaunchedChild, Result<T>); no failure is handed back through an out-parameter. System errors are
// of system_category(): errno values on Linux, Win32 codes on Windows. An answer that is not a failure (no record is
// stored, no such process runs, the child had ended already) is a bool, an optional or no_handle, and an action
// whose failure no caller could act on (telling a process to end, collecting it, closing) returns nothing, as each
// header says. Three stated exceptions: a pipe read returns a count, -1 for a failure (read_pipe); an unknown
// QUORVAN_IO_MODEL throws std::invalid_argument, whose text names the value (completion_workers); and the I/O models'
// sockets and workers speak Asio's boost::system::error_code (os/stream_socket.hpp). Inside the
// platform folders, helpers of one file may keep the system's own forms (errno, GetLastError, a bool) and turn them
// into this convention where os/ returns.
//
// os/ never ends the process. It returns the error, and the caller, the hub or the host, decides: only the host
// (a start that cannot go on) and a broken invariant end it, through hub/fatal_error.hpp. A fault of the platform
// itself (a system library failing where it cannot) is an error of a FaultCategory, which the caller treats as a
// broken invariant. Closing a handle is the one place without a caller to take an error (it runs in destructors and
// on every way out): a handle found not open there goes to the fault handler that the program set.

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvan::os {

// This system's error codes. Linux: std::system_category(), which carries errno values. Windows: Win32 codes
// (GetLastError, WSAGetLastError, a registry call's status), whose message() is the system's text (FormatMessageW),
// trailing white space removed, or "OS Error N" when the system has none.
const std::error_category& system_category() noexcept;

inline std::error_code system_error(int code) { return {code, system_category()}; }

// The calling thread's last system error (errno, GetLastError()), for the platform folders. Never empty: a failed
// call that left no code still fails.
std::error_code last_system_error();

// A C library error number (how std::thread and the allocator's failures come) as this system's error.
std::error_code system_error_from_errno(int errno_value);

// A value and the error that kept it from being made: `value` counts only when `error` is empty.
template <class Value>
struct Result {
    std::error_code error;
    Value value{};
};

// The kind of category of the platform's own faults; each platform folder makes its categories of this kind.
class FaultCategory : public std::error_category {};

// Whether `error` is a fault of the platform layer (a broken invariant) rather than a failure of what was asked.
inline bool is_fault(const std::error_code& error) {
    return error && dynamic_cast<const FaultCategory*>(&error.category()) != nullptr;
}

// The system's message for an error, trailing white space removed.
std::string error_description(const std::error_code& error);

// The system's message, then " (os error N)": how the service's own failures name a system error.
inline std::string error_description_with_code(const std::error_code& error) {
    return error_description(error) + " (os error " + std::to_string(error.value()) + ")";
}

// The launch failure text for a system error: the system's message with trailing white space removed,
// then " (os error N)"; on Windows with the fallbacks when the system has no message for the code.
std::string os_error_text(const std::error_code& error);

// Where a fault met while closing goes: a function that ends the process with the report (the hub's fatal_error,
// which report_internal_faults sets). Until one is set such a fault is only written to standard error.
using FaultHandler = void (*)(std::string_view report);

inline std::atomic<FaultHandler> fault_handler{nullptr};

inline void set_fault_handler(FaultHandler handler) { fault_handler.store(handler); }

// For the platform folders' closes: hands `report` to the fault handler.
inline void report_fault(std::string_view report) {
    if (const FaultHandler handler = fault_handler.load()) return handler(report);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
}

}  // namespace quorvan::os
