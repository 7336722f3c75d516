#include "hub/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {std::string("nul \0 inside", 12), true},
        {"\xc2\x80", true},  // lowest two-byte form
        {"\xc3\xa9", true},
        {"\xe0\xa0\x80", true},  // lowest three-byte form
        {"\xe2\x82\xac", true},
        {"\xed\x9f\xbf", true},      // just below the surrogates
        {"\xee\x80\x80", true},      // just above them
        {"\xf0\x90\x80\x80", true},  // lowest four-byte form
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc0\xaf", false},         // overlong
        {"\xc1\xbf", false},
        {"\xe0\x80\xaf", false},
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},  // surrogates
        {"\xed\xbf\xbf", false},
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},  // a continuation byte alone
        {"\xc3", false},  // cut short, at the end and before other bytes
        {"\xe2\x82", false},
        {"\xf0\x9f\x98", false},
        {"\xc3\x28", false},
        {"\xe2\x28\xac", false},
        {"\xf0\x9f\x28\x80", false},
        {"good \xc3\xa9 then \xff", false},
        // Long ASCII runs, checked in steps of eight bytes, around what follows them.
        {"eight by", true},
        {"sixteen bytes!!!\xc3\xa9", true},
        {"sixteen bytes!!!\xff", false},
        {"seven b\xff and more ASCII", false},
        {"eight by\xc3", false},
        {"exactly eight + \xe2\x82\xac + more than eight bytes", true},
        {"nine byte\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
        EXPECT_EQ(valid_utf8_prefix(c.text) == c.text.size(), c.valid) << ::testing::PrintToString(c.text);
    }
}

TEST(Utf8, FindsTheLongestValidStart) {
    struct Case {
        std::string text;
        std::size_t prefix;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"ab\xff"
         "c",
         2},
        {"sixteen bytes!!!\xc3\xa9\xe2\x82", 18},
        {"\xe2\x82\xac\xe2\x82", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8_prefix(c.text), c.prefix) << ::testing::PrintToString(c.text);
}

// The maximal subparts that U+FFFD replaces one each: a byte that cannot continue a sequence is not part of it.
TEST(Utf8, ReadsTheSequenceAtTheStart) {
    using Kind = Utf8Sequence::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::size_t length;
    };
    const Case cases[] = {
        {"a\xff", Kind::character, 1},
        {"\xc3\xa9", Kind::character, 2},
        {"\xf0\x9f\x98\x80x", Kind::character, 4},
        {"\xff", Kind::invalid, 1},
        {"\x80\x80", Kind::invalid, 1},
        {"\xc0\xaf", Kind::invalid, 1},
        {"\xe0\x80", Kind::invalid, 1},  // E0 80 could only be overlong
        {"\xed\xa0\x80", Kind::invalid, 1},
        {"\xf4\x90", Kind::invalid, 1},
        {"\xe2\x82(", Kind::invalid, 2},
        {"\xf0\x9f\x98(", Kind::invalid, 3},
        {"\xe2", Kind::cut_short, 1},
        {"\xf0\x9f\x98", Kind::cut_short, 3},
    };
    for (const Case& c : cases) {
        const Utf8Sequence sequence = utf8_sequence_at(c.text);
        EXPECT_EQ(sequence.kind, c.kind) << ::testing::PrintToString(c.text);
        EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace quorvan
