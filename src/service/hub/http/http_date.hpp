#pragma once

#include <chrono>
#include <string_view>

namespace quorvan {

// "Tue, 15 Dec 2026 06:52:03 GMT" for the given time.
void format_http_date(std::chrono::system_clock::time_point time, char (&out)[29]);

// The current time in that form, formatted at most once a second per thread; valid until this thread's next call.
std::string_view current_http_date();

}  // namespace quorvan
