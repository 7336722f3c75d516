/*
 * Checks that seconds since the epoch come out as fixed-width GMT date text, including the leap
 * day of a century year.
 */
#include "hub/http/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
    struct Case {
        long long seconds_since_epoch;
        std::string text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1797317523, "Tue, 15 Dec 2026 06:52:03 GMT"},
    };
    for (const Case& c : cases) {
        // The text is exactly 29 characters with no terminator, so it is compared by its length.
        char text[29];
        format_http_date(std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds_since_epoch)), text);
        EXPECT_EQ(std::string(text, sizeof text), c.text);
    }
}

}  // namespace
}  // namespace quorvan
