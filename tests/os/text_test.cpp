#include "os/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvan::os {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
    std::string_view text;
    std::string_view trimmed;      // without the blanks at either end
    std::string_view end_trimmed;  // without those at its end
};

// Blanks here are space and tab, as HTTP's optional white space; a NUL or a line end is text.
TEST(Text, TrimsOnlyTheNamedBytesAtTheEnds) {
    const TrimCase cases[] = {
        {"", "", ""},
        {" \t \t", "", ""},
        {"chunked", "chunked", "chunked"},
        {" \tgzip, chunked\t ", "gzip, chunked", " \tgzip, chunked"},
        {"a b", "a b", "a b"},
        {" a\r\n", "a\r\n", " a\r\n"},
        {"\0 "sv, "\0"sv, "\0"sv},
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(trim_any_of(c.text, " \t"), c.trimmed);
        EXPECT_EQ(trim_end_any_of(c.text, " \t"), c.end_trimmed);
    }
}

TEST(Text, SkipsFromAnIndexAndStopsAtTheEnd) {
    EXPECT_EQ(skip_any_of("a;  b", 2, " "), 4u);
    EXPECT_EQ(skip_any_of("a; \tb", 2, " "), 3u);  // a tab is not a space
    EXPECT_EQ(skip_any_of("a;  ", 2, " "), 4u);    // nothing but spaces: the text's size, never npos
    EXPECT_EQ(skip_any_of("a", 1, " "), 1u);
    EXPECT_EQ(skip_any_of("a", 5, " "), 1u);
}

TEST(Text, FindsANulAnywhere) {
    EXPECT_FALSE(holds_nul(""));
    EXPECT_FALSE(holds_nul("C:\\Program Files\\child.exe"));
    EXPECT_TRUE(holds_nul("\0"sv));
    EXPECT_TRUE(holds_nul("/usr/bin/child\0 --evil"sv));
}

}  // namespace
}  // namespace quorvan::os
