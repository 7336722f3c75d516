/*
 * Builds HTTP date texts in UTC from calendar arithmetic, and caches the last one so that calls
 * within the same second reuse it.
 */
#include "hub/http/http_date.hpp"

#include <ctime>

namespace quorvan {

namespace {

// Needs a value from 0 to 99; above that the first character is no longer a digit.
void put_two_digits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void format_http_date(std::chrono::system_clock::time_point time, char (&out)[29]) {
    using namespace std::chrono;
    static constexpr std::string_view weekdays = "SunMonTueWedThuFriSat";
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Rounding down, not toward zero, keeps times before 1970 on the right day and the clock part
    // non-negative.
    const auto seconds_since_epoch = floor<seconds>(time);
    const auto day = floor<days>(seconds_since_epoch);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds_since_epoch - day};
    const unsigned weekday_index = weekday{day}.c_encoding();
    const unsigned month_index = static_cast<unsigned>(date.month()) - 1;
    const int year = static_cast<int>(date.year());

    // Sunday counts as 0, so Tuesday is 2 and its name starts at offset 6.
    weekdays.copy(out, 3, weekday_index * 3);
    out[3] = ',';
    out[4] = ' ';
    put_two_digits(out + 5, static_cast<unsigned>(date.day()));
    out[7] = ' ';
    months.copy(out + 8, 3, month_index * 3);
    out[11] = ' ';
    put_two_digits(out + 12, static_cast<unsigned>(year / 100));
    put_two_digits(out + 14, static_cast<unsigned>(year % 100));
    out[16] = ' ';
    put_two_digits(out + 17, static_cast<unsigned>(clock.hours().count()));
    out[19] = ':';
    put_two_digits(out + 20, static_cast<unsigned>(clock.minutes().count()));
    out[22] = ':';
    put_two_digits(out + 23, static_cast<unsigned>(clock.seconds().count()));
    // Fills out[25] to out[28], the end of the array, so no terminating null follows.
    std::string_view(" GMT").copy(out + 25, 4);
}

std::string_view HttpDateText::now() {
    const auto time = std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(time);
    // Testing for a difference, not for a later second, also reformats after the clock is set
    // back.
    if (second != formatted_second_) {
        format_http_date(time, text_);
        formatted_second_ = second;
    }
    return {text_, sizeof text_};
}

}  // namespace quorvan
