#include "hub/api/start_params.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace quorvan {
namespace {

using namespace std::string_view_literals;

// Shows bodies with their control and non-ASCII bytes escaped, so a failing case can be told apart.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it below would give
        // a negative index into kHex. The unsigned value keeps both digits between 0 and 15.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            // A backslash is printable and passes unchanged, so a JSON escape appears as it was
            // written in the body.
            out += c;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // The high four bits choose the first digit and the low four the second: 0xC3 gives 12
            // and 3, written as \xc3. A byte always takes two digits, so a line feed becomes \x0a.
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// The views refer to literals, which outlive the tests. `path` and `arg` hold the expected texts
// after decoding, as raw UTF-8 bytes and not as JSON escapes.
struct Acceptance {
    std::string_view body;
    std::string_view path;
    std::string_view arg;
};

// Each case type needs its own overload in this namespace, where gtest looks it up by the
// argument's type. Showing the body alone is enough to find the row.
void PrintTo(const Acceptance& c, std::ostream* os) { *os << printable(c.body); }

class StartParamsAcceptance : public testing::TestWithParam<Acceptance> {};

TEST_P(StartParamsAcceptance, DecodesBothTexts) {
    const StartParamsResult result = decode_start_params(GetParam().body);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(result.params.path, GetParam().path);
    EXPECT_EQ(result.params.arg, GetParam().arg);
}

// Members may come in either order, and unknown ones of any JSON type are skipped wherever they
// stand. The array form has no names, so its order is fixed: path first, then arg. Spaces, tabs,
// carriage returns and line feeds may surround tokens, and empty texts are accepted, which leaves
// judging them to later steps.
INSTANTIATE_TEST_SUITE_P(
    Forms, StartParamsAcceptance,
    testing::Values(Acceptance{R"({"path":"C:\\a.exe","arg":"x"})", R"(C:\a.exe)", "x"},
                    Acceptance{R"({"arg":"b","path":"a"})", "a", "b"},
                    Acceptance{R"({"path":"a","x":[1,{"y":null}],"arg":"b","z":-1.5e3,"t":true})", "a", "b"},
                    Acceptance{" \r\n\t{ \"path\" : \"\" , \"arg\" : \"\" } \n", "", ""},
                    Acceptance{R"(["a","b"])", "a", "b"}, Acceptance{"[ \"a\" ,\n\"b\" ]", "a", "b"}));

INSTANTIATE_TEST_SUITE_P(Texts, StartParamsAcceptance,
                         testing::Values(
                             // Escapes are decoded before keys are compared and in values, surrogate pairs included.
                             Acceptance{R"({"p\u0061th":"\u00e9\ud83d\ude00","arg":"\"\\\/\b\f\n\r\t"})",
                                        "\xc3\xa9\xf0\x9f\x98\x80", "\"\\/\b\f\n\r\t"},
                             Acceptance{"{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"arg\":\"x\"}",
                                        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "x"},
                             Acceptance{R"({"path":"a\u0000b","arg":""})", "a\0b"sv, ""},
                             // A skipped member's strings are checked for escapes only.
                             Acceptance{"{\"path\":\"a\",\"arg\":\"b\",\"x\":\"\xff\\ud800\"}", "a", "b"}));

// Like Acceptance, it views literals only, and none of the bodies here contains a NUL, so their
// lengths can be taken from the literal.
struct Refusal {
    std::string_view body;
    // The full text with its position. Lines count from 1, and a column is the number of bytes
    // taken on the current line, so an empty body fails at column 0. When an unexpected byte is
    // the cause, that byte is included: in ["a" "b"] the second opening quote is byte 6, hence
    // column 6.
    std::string_view message;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << printable(c.body); }

// The same mistake can read differently by place. {"path":"a", ends while parsing a value, but a
// skipped {"k":1, ends while parsing an object. ["a","b", fails with trailing characters at the
// comma, column 9, whereas ["a","b",] is a trailing comma at the bracket, column 10, so what
// follows the comma matters too.
class StartParamsRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(StartParamsRefusal, GivesTheMessageAndItsPosition) {
    const StartParamsResult result = decode_start_params(GetParam().body);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message, GetParam().message);
}

// Bodies that end inside each construct: placed at the end of the body.
INSTANTIATE_TEST_SUITE_P(
    EarlyEnd, StartParamsRefusal,
    testing::Values(Refusal{"", "EOF while parsing a value at line 1 column 0"},
                    Refusal{"  \n ", "EOF while parsing a value at line 2 column 1"},
                    Refusal{"{", "EOF while parsing an object at line 1 column 1"},
                    Refusal{R"({"path")", "EOF while parsing an object at line 1 column 7"},
                    Refusal{R"({"path":)", "EOF while parsing a value at line 1 column 8"},
                    Refusal{R"({"path":"a)", "EOF while parsing a string at line 1 column 10"},
                    Refusal{R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
                    Refusal{R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
                    Refusal{"[", "EOF while parsing a list at line 1 column 1"},
                    Refusal{R"(["a")", "EOF while parsing a list at line 1 column 4"},
                    Refusal{R"(["a",)", "EOF while parsing a value at line 1 column 5"},
                    Refusal{R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
                    // After both elements only a closing bracket may come, so a comma is already too much.
                    Refusal{R"(["a","b",)", "trailing characters at line 1 column 9"},
                    Refusal{R"({"x":[ )", "EOF while parsing a list at line 1 column 7"},
                    Refusal{R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
                    Refusal{R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
                    Refusal{R"({"x":{"k")", "EOF while parsing an object at line 1 column 9"},
                    Refusal{R"({"x":{"k":1,)", "EOF while parsing an object at line 1 column 12"},
                    Refusal{R"({"x":nu)", "EOF while parsing a value at line 1 column 7"},
                    Refusal{R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
                    Refusal{R"({"path":"\)", "EOF while parsing a string at line 1 column 10"},
                    Refusal{R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
                    Refusal{R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
                    Refusal{R"([1.)", "EOF while parsing a value at line 1 column 3"},
                    Refusal{R"([-)", "EOF while parsing a value at line 1 column 2"},
                    Refusal{R"([1e)", "EOF while parsing a value at line 1 column 3"}));

// Separators, literals and trailing bytes, in the decoded members and in skipped ones.
INSTANTIATE_TEST_SUITE_P(
    Syntax, StartParamsRefusal,
    testing::Values(Refusal{R"({"path" "a"})", "expected `:` at line 1 column 9"},
                    Refusal{R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
                    Refusal{R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
                    Refusal{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
                    Refusal{R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"},
                    Refusal{R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
                    Refusal{R"({"x":nul})", "expected ident at line 1 column 9"},
                    Refusal{R"({"path":tru})", "expected ident at line 1 column 12"},
                    Refusal{R"({"x":+1})", "expected value at line 1 column 6"},
                    Refusal{"]", "expected value at line 1 column 1"},
                    Refusal{R"({1:2})", "key must be a string at line 1 column 2"},
                    Refusal{R"({,"path":"a"})", "key must be a string at line 1 column 2"},
                    Refusal{R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
                    Refusal{R"({"path":"a",})", "trailing comma at line 1 column 13"},
                    Refusal{R"(["a",])", "trailing comma at line 1 column 6"},
                    Refusal{R"(["a","b",])", "trailing comma at line 1 column 10"},
                    // Inside a skipped value a dangling comma is read as a missing value or key.
                    Refusal{R"({"x":[1,]})", "expected value at line 1 column 9"},
                    Refusal{R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
                    Refusal{R"({"path":"a","arg":"b"}x)", "trailing characters at line 1 column 23"},
                    Refusal{R"(["a","b","c"])", "trailing characters at line 1 column 10"},
                    Refusal{"{\"path\":\"a\",\"arg\":\"b\"} \n }", "trailing characters at line 2 column 2"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, StartParamsRefusal,
    testing::Values(Refusal{R"({"path":"a\qb"})", "invalid escape at line 1 column 12"},
                    Refusal{R"({"x":"\q"})", "invalid escape at line 1 column 8"},
                    // The four hex digits are taken before any is checked.
                    Refusal{R"({"path":"\u12x4","arg":""})", "invalid escape at line 1 column 15"},
                    Refusal{R"({"x":"\u00"})", "invalid escape at line 1 column 12"},
                    Refusal{R"({"path":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 15"},
                    Refusal{R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
                    Refusal{R"({"path":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
                    Refusal{R"({"path":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
                    Refusal{"{\"path\":\"a\x01"
                            "b\"}",
                            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
                    // Placed past a raw line feed inside a decoded string, before it inside a skipped one.
                    Refusal{"{\"path\":\"a\nb\"}",
                            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
                    Refusal{"{\"x\":\"a\nb\"}",
                            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
                    // Bytes that are not UTF-8 are reported once the string has closed.
                    Refusal{"{\"path\":\"\xff\",\"arg\":\"a\"}", "invalid unicode code point at line 1 column 11"},
                    Refusal{"{\"path\":\"\xc3\xa9\xe2\x82\"}", "invalid unicode code point at line 1 column 14"},
                    Refusal{"{\"path\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
                    Refusal{"{\"path\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 12"},
                    Refusal{"{\"path\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 14"},
                    Refusal{"{\"p\xffth\":\"a\"}", "invalid unicode code point at line 1 column 7"},
                    Refusal{"{\"path\":\"\xff\\q\"}", "invalid escape at line 1 column 12"},
                    Refusal{"{\"path\":\"\xff", "EOF while parsing a string at line 1 column 10"}));

// Numbers where a string belongs are read to their value, which the message shows.
INSTANTIATE_TEST_SUITE_P(
    Numbers, StartParamsRefusal,
    testing::Values(
        Refusal{R"({"arg":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
        Refusal{R"([-5,"a"])", "invalid type: integer `-5`, expected a string at line 1 column 3"},
        Refusal{"[18446744073709551615]",
                "invalid type: integer `18446744073709551615`, expected a string at line 1 column 21"},
        Refusal{"[18446744073709551616]",
                "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 21"},
        Refusal{"[-9223372036854775808]",
                "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 21"},
        Refusal{"[-9223372036854775809]",
                "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 21"},
        Refusal{"[123456789012345678901234567890]",
                "invalid type: floating point `1.2345678901234568e29`, expected a string at line 1 column 31"},
        Refusal{"[1.5]", "invalid type: floating point `1.5`, expected a string at line 1 column 4"},
        Refusal{"[1e3]", "invalid type: floating point `1000.0`, expected a string at line 1 column 4"},
        Refusal{"[-0]", "invalid type: floating point `-0.0`, expected a string at line 1 column 3"},
        Refusal{"[-0.0]", "invalid type: floating point `-0.0`, expected a string at line 1 column 5"},
        Refusal{"[1e16]", "invalid type: floating point `1e16`, expected a string at line 1 column 5"},
        Refusal{"[1.5e-7]", "invalid type: floating point `1.5e-7`, expected a string at line 1 column 7"},
        Refusal{"[0.0001]", "invalid type: floating point `0.0001`, expected a string at line 1 column 7"},
        Refusal{"[1e-400]", "invalid type: floating point `0.0`, expected a string at line 1 column 7"},
        Refusal{"[0e99999999999]", "invalid type: floating point `0.0`, expected a string at line 1 column 14"},
        Refusal{"[1E400]", "number out of range at line 1 column 6"},
        Refusal{"[1e99999999999]", "number out of range at line 1 column 13"},
        Refusal{"[01]", "invalid number at line 1 column 3"}, Refusal{"[1.]", "invalid number at line 1 column 4"},
        Refusal{"[-]", "invalid number at line 1 column 3"}, Refusal{"[1e+]", "invalid number at line 1 column 5"},
        // Skipped numbers are checked for form only, and an early end reads as a malformed number.
        Refusal{R"({"x":1.)", "invalid number at line 1 column 7"},
        Refusal{R"({"x":-})", "invalid number at line 1 column 7"},
        Refusal{R"({"x":1e})", "invalid number at line 1 column 8"},
        Refusal{R"({"x":01})", "invalid number at line 1 column 7"}));

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, StartParamsRefusal,
    testing::Values(Refusal{"[true]", "invalid type: boolean `true`, expected a string at line 1 column 5"},
                    Refusal{"false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
                    Refusal{"[null]", "invalid type: null, expected a string at line 1 column 5"},
                    Refusal{"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
                    // Brackets are named without being read, so the position stays before them.
                    Refusal{R"({"path":{}})", "invalid type: map, expected a string at line 1 column 8"},
                    Refusal{R"({"path": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
                    Refusal{R"("a\"\\\n\t\u0001)"
                            "\xc3\xa9"
                            R"(\u0301\u200b")",
                            R"(invalid type: string "a\"\\\n\t\u{1})"
                            "\xc3\xa9"
                            R"(\u{301}\u{200b}", expected struct StartParams at line 1 column 31)"}));

// Failures of the whole object or array, placed after the closing bracket when it comes next.
INSTANTIATE_TEST_SUITE_P(
    Fields, StartParamsRefusal,
    testing::Values(Refusal{R"({"path":"x"})", "missing field `arg` at line 1 column 12"},
                    Refusal{"{}", "missing field `path` at line 1 column 2"},
                    Refusal{R"({"arg":"x"})", "missing field `path` at line 1 column 11"},
                    Refusal{"{\"path\":\"x\" \n }", "missing field `arg` at line 2 column 2"},
                    Refusal{R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
                    Refusal{"{\"path\":\"a\",\"path\" \n :\"b\"}", "duplicate field `path` at line 2 column 1"},
                    Refusal{R"({"path":"a","path"})", "duplicate field `path` at line 1 column 19"},
                    Refusal{R"({"arg":"a","arg":1})", "duplicate field `arg` at line 1 column 16"},
                    Refusal{R"({"arg":"a","path":"b","arg":"c"})", "duplicate field `arg` at line 1 column 27"},
                    Refusal{"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
                    Refusal{R"([ "a" ])",
                            "invalid length 1, expected struct StartParams with 2 elements at line 1 column 7"}));

// Columns count bytes after the last line feed; a carriage return is an ordinary byte.
INSTANTIATE_TEST_SUITE_P(Lines, StartParamsRefusal,
                         testing::Values(Refusal{"{\r\n  \"path\": 1\r\n}",
                                                 "invalid type: integer `1`, expected a string at line 2 column 11"},
                                         Refusal{"{\n\"path\":\"a\",\n\"arg\":\n\"b\",\n\"x\":[1,\n2,,]}",
                                                 "expected value at line 6 column 3"},
                                         Refusal{"{\n\"path\":\"\xc3\xa9\",\"arg\":\"\xc3\xa9\"\n,\n}",
                                                 "trailing comma at line 4 column 1"}));

// Each kind of code point a quoted string escapes, and some it leaves as they are: the rendering of a top-level string.
TEST(StartParamsQuoting, EscapesWhatWouldNotShowAsACharacterOfItsOwn) {
    struct Case {
        // The raw UTF-8 bytes that go into the body, not a JSON escape. Even 0x7F may stand there
        // unescaped, since only bytes below 0x20 are refused in a string.
        std::string character;
        std::string shown;
    };
    const Case cases[] = {
        // Controls
        {"\x7f", R"(\u{7f})"},      // U+007F
        {"\xc2\x85", R"(\u{85})"},  // U+0085
        // Space separators other than U+0020
        {"\xc2\xa0", R"(\u{a0})"},        // U+00A0
        {"\xe3\x80\x80", R"(\u{3000})"},  // U+3000
        // Format characters
        {"\xc2\xad", R"(\u{ad})"},        // U+00AD
        {"\xe2\x80\x8d", R"(\u{200d})"},  // U+200D
        // Line and paragraph separators
        {"\xe2\x80\xa8", R"(\u{2028})"},  // U+2028
        {"\xe2\x80\xa9", R"(\u{2029})"},  // U+2029
        // Unassigned, noncharacters included
        {"\xcd\xb8", R"(\u{378})"},             // U+0378
        {"\xef\xbf\xbf", R"(\u{ffff})"},        // U+FFFF
        {"\xf4\x8f\xbf\xbf", R"(\u{10ffff})"},  // U+10FFFF
        // Private use
        {"\xee\x80\x80", R"(\u{e000})"},  // U+E000
        // Grapheme extenders
        {"\xcc\x81", R"(\u{301})"},       // U+0301
        {"\xef\xb8\x8f", R"(\u{fe0f})"},  // U+FE0F
        // Printable: as they are, a spacing mark included
        {"~", "~"},
        {"\xc2\xa1", "\xc2\xa1"},                  // U+00A1
        {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
        {"\xe0\xa4\x83", "\xe0\xa4\x83"},          // U+0903
        {"\xe4\xb8\x80", "\xe4\xb8\x80"},          // U+4E00
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
    };
    for (const Case& c : cases) {
        // A bare string is valid JSON but neither of the two accepted forms, so the decoder reads
        // it in full and quotes it in its refusal. That makes the message a window on the quoting
        // rules.
        const std::string body = "\"" + c.character + "\"";
        // The string is the whole body, so the column equals its size: 3 for the single byte 0x7F
        // between two quotes, 6 for the four bytes of U+10FFFF.
        EXPECT_EQ(decode_start_params(body).message, "invalid type: string \"" + c.shown +
                                                         "\", expected struct StartParams at line 1 column " +
                                                         std::to_string(body.size()))
            << printable(c.character);
    }
}

TEST(StartParamsNesting, SkipsDeepValuesWithoutRecursion) {
    constexpr std::size_t kDepth = std::size_t{1} << 20;
    const std::string open(kDepth, '[');
    EXPECT_EQ(decode_start_params("{\"x\":" + open).message, "EOF while parsing a list at line 1 column 1048581");
    EXPECT_EQ(decode_start_params(open).message, "invalid type: sequence, expected a string at line 1 column 1");

    std::string nested = "{\"x\":";
    for (std::size_t i = 0; i < 100000; ++i) nested += "[{\"a\":";
    nested += "1";
    for (std::size_t i = 0; i < 100000; ++i) nested += "}]";
    const StartParamsResult result = decode_start_params(nested + ",\"path\":\"p\",\"arg\":\"a\"}");
    EXPECT_TRUE(result.ok()) << result.message;
    // One bracket short: the mismatch is found at the right level.
    EXPECT_EQ(decode_start_params(nested.substr(0, nested.size() - 1) + "}}").message,
              "expected `,` or `]` at line 1 column 800006");
}

}  // namespace
}  // namespace quorvan
