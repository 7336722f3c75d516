// Checks the content type gate against a regular expression of the same grammar, written independently, and
// against changes that must not alter its answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "hub/api/content_type_gate.hpp"
#include "invariant.hpp"

namespace {

// Only ASCII letters change, by plain arithmetic, so the locale has no say and other bytes pass
// through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string swap_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool by_expression(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // A tab passes here, but the grammar below admits it only inside a quoted string. DEL and
        // bytes from 0x80 up are refused even there.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    static const std::string token = "[-!#$%&'*+.^_`|~0-9A-Za-z]+";
    // Spaces may follow a semicolon or a quoted value but not a token value: `a/b; q="x" `
    // matches, `a/b; q=x ` does not.
    static const std::regex grammar("(" + token + ")/(" + token + ")(;[ ]*" + token + "=(" + token +
                                    "|\"([^\"\\\\]|\\\\[^])*\"[ ]*))*");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(value.begin(), value.end(), match, grammar)) return false;
    const std::string subtype = lower(match[2].str());
    const std::size_t plus = subtype.rfind('+');
    // The last plus splits the subtype and either side may be json: `a+json` and `json+` pass,
    // `+json` fails because nothing precedes the plus, and `json+a+b` fails because its halves are
    // `json+a` and `b`.
    const bool json = subtype == "json" || (plus != std::string::npos && plus != 0 &&
                                            (subtype.substr(0, plus) == "json" || subtype.substr(plus + 1) == "json"));
    return lower(match[1].str()) == "application" && json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const bool accepted = quorvan::is_json_content_type(value);
    // std::regex recurses per character; short values keep it off the stack's limit.
    if (size <= 256) require(accepted == by_expression(value), "gate and expression disagree");
    require(quorvan::is_json_content_type(swap_case(value)) == accepted, "letter case changes the answer");
    // One more parameter keeps a matching value matching. The spaces after the semicolon and after
    // the closing quote exercise the optional ones.
    if (accepted) require(quorvan::is_json_content_type(std::string(value) + ";  q=\"1\" "), "a parameter refused");
    return 0;
}
