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
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace quorvan
