/*
 * Checks a buffer that keeps the newest part of some output under two limits, one on lines and one
 * on bytes. A table feeds text in one or several appends and compares what is left at the end, so
 * reads that split a line are covered too. A second test fills the buffer far beyond the keeper's
 * own limits, then clears and reuses it.
 */
#include "keeper/held_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/supervision/output_capture.hpp"

namespace quorvan::keeper {
namespace {

// Old lines go whole, and a line loses bytes from its front only when it is the last one left. For
// example, 11 bytes held plus "ccc\n" make 15, so all of "aaaaaaa\n" goes and 7 bytes remain.
TEST(HeldOutput, KeepsTheNewestLinesWithinItsBounds) {
    struct Case {
        const char* name;
        std::vector<std::string> appended;
        std::string held;
    };
    // Bounds of 3 lines and 12 bytes.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"within both bounds", {"a\nb\n"}, "a\nb\n"},
        {"lines beyond the bound: the oldest go", {"a\nb\nc\nd\ne\n"}, "c\nd\ne\n"},
        {"a last line without LF counts as a line", {"a\nb\nc\nd"}, "b\nc\nd"},
        {"empty lines count", {"\n\n\n\n"}, "\n\n\n"},
        {"lines over several reads", {"a\nb", "\nc\n", "d\n"}, "b\nc\nd\n"},
        {"a line continued by a later read is one line", {"a\nb\nc", "c\nd"}, "b\ncc\nd"},
        {"bytes beyond the bound cut at a line's start", {"aaaa\nbbbb\n", "cccc\n"}, "bbbb\ncccc\n"},
        {"the cut line's rest goes with it", {"aaaaaaa\nbb\n", "ccc\n"}, "bb\nccc\n"},
        {"the cut line's rest goes once a newer line follows it", {"xxxxxxxxxxxxxxxxxx\n", "y\n"}, "y\n"},
        {"a line longer than the bound keeps its newest bytes", {"0123456789abcdefghij"}, "89abcdefghij"},
        {"in pieces too", {"0123456789", "abcdefghij"}, "89abcdefghij"},
        {"one long line ended keeps its newest bytes", {"0123456789abcdefghij\n"}, "9abcdefghij\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldOutput held(3, 12);
        for (const std::string& bytes : c.appended) held.append(bytes);
        EXPECT_EQ(held.text(), c.held);
    }
}

TEST(HeldOutput, HoldsAtMostTheKeepersBoundsAndStartsAfreshOnceCleared) {
    HeldOutput held(kept_output_lines, kept_output_bytes);
    const std::string line(999, 'x');
    for (int i = 0; i < 5000; ++i) held.append(line + "\n");
    // This size holds only if the line bound is reached first: kept_output_lines must not exceed
    // 5000, and that many 1000-byte lines must fit in kept_output_bytes.
    EXPECT_EQ(held.text().size(), kept_output_lines * 1000);
    const std::string long_line(3 * kept_output_bytes, 'y');
    held.append(long_line);
    EXPECT_EQ(held.text(), std::string(kept_output_bytes, 'y'));
    held.clear();
    EXPECT_EQ(held.text(), "");
    held.append("z\n");
    EXPECT_EQ(held.text(), "z\n");
}

}  // namespace
}  // namespace quorvan::keeper
