#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace quorvan {

// "Tue, 15 Dec 2026 06:52:03 GMT" for the given time.
void format_http_date(std::chrono::system_clock::time_point time, char (&out)[29]);

// The current time in that form, formatted at most once a second: each connection keeps one, used on its worker.
class HttpDateText {
public:
    // Valid until the next call.
    std::string_view now();

private:
    std::time_t formatted_second_ = -1;
    char text_[29]{};
};

}  // namespace quorvan
