/*
 * Feeds header values to is_json_content_type and checks the yes or no it gives for each. The
 * cases sit in four tables that share one fixture and one test body, so a new rule needs a new row
 * and not a new test. The tables separate accepted values, other media types, broken syntax and
 * unusual bytes, and no state passes between cases. A failing case is shown by the printer below,
 * with unprintable bytes escaped.
 */
#include "hub/api/content_type_gate.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace quorvan {
namespace {

struct GateCase {
    std::string_view value;
    bool accepted;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of GateCase;
// otherwise the failure output falls back to a dump of the struct's bytes.
void PrintTo(const GateCase& c, std::ostream* os) {
    for (const char ch : c.value) {
        const auto b = static_cast<unsigned char>(ch);
        // Printable ASCII runs from 0x20 to 0x7E. In the other branch the cast to int makes the
        // stream write a number and not a character, so a tab comes out as \x9, and std::dec
        // undoes the base change for whatever is written next.
        if (b >= 0x20 && b < 0x7F)
            *os << ch;
        else
            *os << "\\x" << std::hex << static_cast<int>(b) << std::dec;
    }
}

class ContentTypeGate : public testing::TestWithParam<GateCase> {};

TEST_P(ContentTypeGate, AcceptsOnlyWellFormedJson) {
    EXPECT_EQ(is_json_content_type(GetParam().value), GetParam().accepted);
}

// A quoted value may hold a semicolon and an escaped quote: in a="x;y \" z"; b=c the first value
// ends after z, and b=c is a second parameter.
INSTANTIATE_TEST_SUITE_P(Accepted, ContentTypeGate,
                         testing::Values(GateCase{"application/json", true}, GateCase{"APPLICATION/JSON", true},
                                         GateCase{"Application/Json", true},
                                         GateCase{"application/json; charset=utf-8", true},
                                         GateCase{"application/json;charset=UTF-8", true},
                                         GateCase{"application/json;   charset=utf-8", true},
                                         GateCase{"application/json; charset=\"utf-8\"", true},
                                         GateCase{"application/json; charset=\"utf-8\"   ", true},
                                         GateCase{"application/json; charset=\"utf-8\"  ; q=1", true},
                                         GateCase{"application/json; a=\"x;y \\\" z\"; b=c", true},
                                         GateCase{"application/json; a=\"tab\there\"", true},
                                         GateCase{"application/json; a=\"\"", true},
                                         // Either the part before the last "+" or the suffix after it is "json".
                                         GateCase{"application/json+x", true}, GateCase{"application/JSON+a", true},
                                         GateCase{"application/vnd.api+json", true},
                                         GateCase{"application/problem+JSON; charset=utf-8", true}));

// In application/a+json+b the last plus leaves a+json and b, and neither is json.
// application/+json has the right suffix but is refused for the empty part before the plus, and
// text/json fails because the type must be application.
INSTANTIATE_TEST_SUITE_P(OtherTypes, ContentTypeGate,
                         testing::Values(GateCase{"text/plain", false}, GateCase{"application/x-json", false},
                                         GateCase{"*/*", false}, GateCase{"application/*", false},
                                         GateCase{"text/json", false}, GateCase{"text/vnd.api+json", false},
                                         GateCase{"application/a+json+b", false}, GateCase{"application/+json", false},
                                         GateCase{"application/jsonx", false}));

// The empty value is refused here, while the start route accepts a request without any content
// type, so a caller must tell an absent header from an empty one.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ContentTypeGate,
    testing::Values(
        GateCase{"", false}, GateCase{"json", false}, GateCase{"application", false}, GateCase{"application/", false},
        GateCase{"/json", false}, GateCase{"application//json", false},
        // Spaces only after ";" and after a quoted value.
        GateCase{" application/json", false}, GateCase{"application/json ", false},
        GateCase{"application /json", false}, GateCase{"application/ json", false},
        GateCase{"application/json ; charset=utf-8", false}, GateCase{"application/json; charset =utf-8", false},
        GateCase{"application/json; charset= utf-8", false}, GateCase{"application/json; charset=utf-8 ", false},
        GateCase{"application/json; charset=utf-8 ;x=y", false},
        // A ";" must introduce a name and a value.
        GateCase{"application/json;", false}, GateCase{"application/json; ", false},
        GateCase{"application/json;;a=b", false}, GateCase{"application/json; charset", false},
        GateCase{"application/json; charset=", false}, GateCase{"application/json; =utf-8", false},
        GateCase{"application/json; charset=utf-8,", false},
        // Quoted values must close, and nothing but spaces may follow them before the next ";".
        GateCase{"application/json; charset=\"utf-8", false}, GateCase{"application/json; a=\"x\\\"", false},
        GateCase{"application/json; a=\"x\"y", false}, GateCase{"application/json; a=x\"y\"", false},
        // Tabs pass the character check but are whitespace nowhere.
        GateCase{"application/json\t", false}, GateCase{"\tapplication/json", false},
        GateCase{"application/json;\tcharset=utf-8", false}, GateCase{"application/json; a=b\tc", false},
        GateCase{"application/json; a=\"x\"\t", false}));

// Unlike a tab, the byte 0x1F and non-ASCII bytes are refused even inside quotes. The NUL case
// needs its explicit length of 17, which is 16 characters and the NUL: built from the pointer
// alone, the view would stop at the NUL and equal the accepted application/json.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ContentTypeGate,
    testing::Values(GateCase{"application/json; charset=\xc3\xa9", false}, GateCase{"application/j\xc3\xa9son", false},
                    GateCase{"application/json; a=\"\xc3\xa9\"", false}, GateCase{"application/json\x7f", false},
                    GateCase{std::string_view("application/json\0", 17), false},
                    GateCase{"application/json\r\n", false}, GateCase{"application/json; a=\"\x1f\"", false}));

}  // namespace
}  // namespace quorvan
