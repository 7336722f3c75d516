#include "windows/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::os {
namespace {

// How a runtime library reads `""` inside a quoted argument: the runtimes since 2008 give a quote and stay
// quoted, older ones give a quote and end the quoted part. A command line that never relies on the difference
// reads the same under both.
enum class DoubledQuote { stays_quoted, ends_quoted };

// The argument parser of the Microsoft C runtime library, reduced to what decides argument boundaries, quotes
// and backslashes. Works on UTF-8 bytes, which is equivalent because ' ', '\t', '"' and '\\' never occur inside a
// multi-byte character.
std::vector<std::string> parse_like_crt(std::string_view line, DoubledQuote doubled) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const auto blank = [&](std::size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };

    // The program name: up to the next quote if it starts with one, else up to a blank; backslashes are literal.
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !blank(i)) program += line[i++];
    }
    args.push_back(program);

    while (true) {
        while (blank(i)) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            if (line[i] == '\\') {
                std::size_t run = 0;
                while (i < line.size() && line[i] == '\\') ++run, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(run / 2, '\\');
                    if (run % 2 == 1) arg += line[i++];  // an escaped quote; an even run leaves the quote special
                } else {
                    arg.append(run, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    if (doubled == DoubledQuote::ends_quoted) quoted = false;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

constexpr std::string_view kPath = R"(C:\Program Files\Quorvan Test\child.exe)";

struct Case {
    std::string_view path;
    std::string_view arg;
    std::string_view expected;  // the whole command line
};

void PrintTo(const Case& c, std::ostream* os) { *os << "path [" << c.path << "] arg [" << c.arg << "]"; }

class WindowsCommandLine : public testing::TestWithParam<Case> {};

TEST_P(WindowsCommandLine, IsWrittenExactlyAndReadsBackAsPathAndArg) {
    const Case& c = GetParam();
    const std::string line = windows_command_line(c.path, c.arg);
    EXPECT_EQ(line, c.expected);
    for (const DoubledQuote doubled : {DoubledQuote::stays_quoted, DoubledQuote::ends_quoted}) {
        EXPECT_EQ(parse_like_crt(line, doubled), (std::vector<std::string>{std::string(c.path), std::string(c.arg)}))
            << "read with doubled quotes " << (doubled == DoubledQuote::stays_quoted ? "staying" : "ending")
            << " quoted, line [" << line << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blanks, WindowsCommandLine,
    testing::Values(Case{kPath, "", R"("C:\Program Files\Quorvan Test\child.exe" "")"},
                    Case{kPath, "plain", R"("C:\Program Files\Quorvan Test\child.exe" plain)"},
                    Case{kPath, "two words", R"("C:\Program Files\Quorvan Test\child.exe" "two words")"},
                    Case{kPath, "tab\there", "\"C:\\Program Files\\Quorvan Test\\child.exe\" \"tab\there\""},
                    Case{kPath, " edges ", R"("C:\Program Files\Quorvan Test\child.exe" " edges ")"},
                    Case{kPath, " ", R"("C:\Program Files\Quorvan Test\child.exe" " ")"},
                    // Only space and tab separate arguments; other control characters stay unquoted.
                    Case{kPath, "line\nbreak\r\v", "\"C:\\Program Files\\Quorvan Test\\child.exe\" line\nbreak\r\v"}));

INSTANTIATE_TEST_SUITE_P(
    Quotes, WindowsCommandLine,
    testing::Values(Case{kPath, "\"", R"("C:\Program Files\Quorvan Test\child.exe" \")"},
                    Case{kPath, "\"\"", R"("C:\Program Files\Quorvan Test\child.exe" \"\")"},
                    Case{kPath, "a\"b", R"("C:\Program Files\Quorvan Test\child.exe" a\"b)"},
                    Case{kPath, "say \"hi\"", R"("C:\Program Files\Quorvan Test\child.exe" "say \"hi\"")"},
                    Case{kPath, "\" \"", R"("C:\Program Files\Quorvan Test\child.exe" "\" \"")"},
                    // n backslashes before a quote become 2n, then the escaping one.
                    Case{kPath, R"(a\"b)", R"("C:\Program Files\Quorvan Test\child.exe" a\\\"b)"},
                    Case{kPath, R"(a\\"b)", R"("C:\Program Files\Quorvan Test\child.exe" a\\\\\"b)"},
                    Case{kPath, R"(\" x)", R"("C:\Program Files\Quorvan Test\child.exe" "\\\" x")"},
                    Case{kPath, R"(x \\\")", R"("C:\Program Files\Quorvan Test\child.exe" "x \\\\\\\"")"}));

INSTANTIATE_TEST_SUITE_P(Backslashes, WindowsCommandLine,
                         testing::Values(
                             // Not before a quote: written unchanged.
                             Case{kPath, R"(a\b\\c)", R"("C:\Program Files\Quorvan Test\child.exe" a\b\\c)"},
                             Case{kPath, R"(dir\)", R"("C:\Program Files\Quorvan Test\child.exe" dir\)"},
                             Case{kPath, R"(\\\)", R"("C:\Program Files\Quorvan Test\child.exe" \\\)"},
                             Case{kPath, R"(\\server\share\)",
                                  R"("C:\Program Files\Quorvan Test\child.exe" \\server\share\)"},
                             // Before the closing quote: doubled.
                             Case{kPath, R"(my dir\)", R"("C:\Program Files\Quorvan Test\child.exe" "my dir\\")"},
                             Case{kPath, R"(my dir\\)", R"("C:\Program Files\Quorvan Test\child.exe" "my dir\\\\")"},
                             Case{kPath, R"(\ )", R"("C:\Program Files\Quorvan Test\child.exe" "\ ")"},
                             Case{kPath, R"( \)", R"("C:\Program Files\Quorvan Test\child.exe" " \\")"},
                             Case{kPath, R"(\\a b\c\)", R"("C:\Program Files\Quorvan Test\child.exe" "\\a b\c\\")"}));

INSTANTIATE_TEST_SUITE_P(
    Unicode, WindowsCommandLine,
    testing::Values(
        Case{kPath, "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93",
             "\"C:\\Program Files\\Quorvan Test\\child.exe\" \"h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93\""},
        Case{kPath, "\xe6\x97\xa5\xe6\x9c\xac\\\"\xf0\x9f\x99\x82",
             "\"C:\\Program Files\\Quorvan Test\\child.exe\" \xe6\x97\xa5\xe6\x9c\xac\\\\\\\"\xf0\x9f\x99\x82"},
        // A no-break space is no separator for the runtime library.
        Case{kPath,
             "a\xc2\xa0"
             "b",
             "\"C:\\Program Files\\Quorvan Test\\child.exe\" a\xc2\xa0"
             "b"}));

// The program name is read up to the next quote without escapes, so the path goes in unchanged.
INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsCommandLine,
    testing::Values(Case{"child.exe", "x", R"("child.exe" x)"}, Case{R"(C:\dir\)", "x", R"("C:\dir\" x)"},
                    Case{R"(\\?\C:\a b\c.exe)", "x y", R"("\\?\C:\a b\c.exe" "x y")"},
                    Case{"C:\\\xe4\xbe\x8b\\\xc3\xa9.exe", "", "\"C:\\\xe4\xbe\x8b\\\xc3\xa9.exe\" \"\""},
                    Case{"", "x", R"("" x)"}));

}  // namespace
}  // namespace quorvan::os
