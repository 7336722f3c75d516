#include "hub/api/content_type_gate.hpp"

#include "os/text.hpp"

#include <cstddef>
#include <string_view>

namespace quorvan {
namespace {

// HTTP token characters.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII and tab, the bytes a header value may carry as text.
bool is_header_text(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

std::size_t skip_token(std::string_view text, std::size_t at) {
    while (at < text.size() && is_token_char(text[at])) ++at;
    return at;
}

// A media type's parameters may be preceded by spaces, and a quoted value followed by them; tabs are not allowed.
std::size_t skip_spaces(std::string_view text, std::size_t at) { return os::skip_any_of(text, at, " "); }

// `at` is just past the opening quote. Returns the index just past the closing quote, or 0 when it never closes.
std::size_t skip_quoted_rest(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (text[at] == '"') return at + 1;
        // A backslash takes the next character literally, a quote included.
        at += text[at] == '\\' ? 2 : 1;
    }
    return 0;
}

bool equals_in_lower_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (folded != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (const char c : value)
        if (!is_header_text(c)) return false;

    // "*/*" needs no case of its own: "*" is a token, so it reads as type "*" and subtype "*" and is refused below.
    const std::size_t type_end = skip_token(value, 0);
    if (type_end == 0 || type_end == value.size() || value[type_end] != '/') return false;
    const std::size_t subtype_begin = type_end + 1;
    const std::size_t subtype_end = skip_token(value, subtype_begin);
    if (subtype_end == subtype_begin) return false;

    std::size_t at = subtype_end;
    while (at < value.size()) {
        if (value[at] != ';') return false;
        at = skip_spaces(value, at + 1);
        const std::size_t name_end = skip_token(value, at);
        if (name_end == at || name_end == value.size() || value[name_end] != '=') return false;
        at = name_end + 1;
        if (at < value.size() && value[at] == '"') {
            at = skip_quoted_rest(value, at + 1);
            if (at == 0) return false;
            at = skip_spaces(value, at);
        } else {
            const std::size_t value_end = skip_token(value, at);
            if (value_end == at) return false;
            at = value_end;
        }
    }

    if (!equals_in_lower_case(value.substr(0, type_end), "application")) return false;
    const std::string_view subtype = value.substr(subtype_begin, subtype_end - subtype_begin);
    if (equals_in_lower_case(subtype, "json")) return true;
    const std::size_t plus = subtype.rfind('+');
    if (plus == std::string_view::npos || plus == 0) return false;
    // A structured syntax suffix (RFC 6839): "vnd.api+json" and "problem+json" are JSON. Clients also rely on the
    // older reading that cuts the subtype at its last "+", so "json+x" stays accepted.
    return equals_in_lower_case(subtype.substr(plus + 1), "json") ||
           equals_in_lower_case(subtype.substr(0, plus), "json");
}

}  // namespace quorvan
