// Decodes arbitrary bodies and checks what every result must satisfy: a decoded body re-encodes to one that decodes
// to the same texts, in both forms; a refusal names a position inside the body; leading whitespace shifts nothing but
// the position.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/api/start_params.hpp"
#include "invariant.hpp"

namespace {

// A JSON string for `text` (UTF-8). Every second non-ASCII character goes as a \u escape, so both decoding paths
// are compared with the raw one.
std::string json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape_unit = [](std::string& out, std::uint32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
    };
    std::string out = "\"";
    bool escape_next = false;
    for (std::size_t i = 0; i < text.size();) {
        // Without the cast, a signed char would make bytes from 0x80 up negative, and they would
        // pass for ASCII below.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead == '"' || lead == '\\') {
                out += '\\';
                out += static_cast<char>(lead);
            } else if (lead < 0x20) {
                // JSON forbids raw control characters inside a string, so these are escaped
                // whatever escape_next says.
                escape_unit(out, lead);
            } else {
                out += static_cast<char>(lead);
            }
            ++i;
            continue;
        }
        // The lead byte alone gives the length, and the bytes after it are read unchecked, so
        // `text` must be valid UTF-8.
        const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Flips at non-ASCII characters only, so the first one is escaped, the second copied raw,
        // the third escaped again, however much ASCII lies between.
        escape_next = !escape_next;
        if (!escape_next) {
            out.append(text.substr(i, length));
        } else {
            std::uint32_t code_point = lead & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
            for (std::size_t k = 1; k < length; ++k)
                code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            if (code_point >= 0x10000) {
                code_point -= 0x10000;
                escape_unit(out, 0xD800 + (code_point >> 10));
                escape_unit(out, 0xDC00 + (code_point & 0x3FF));
            } else {
                escape_unit(out, code_point);
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

// Splits " at line L column C" off `message`; false when the suffix is missing or malformed.
bool split_position(std::string_view message, std::string_view& text, std::size_t& line, std::size_t& column) {
    const auto read_number = [](std::string_view digits, std::size_t& value) {
        // Twelve digits cannot overflow a 64-bit size_t. A lone 0 is accepted, but leading zeros
        // are not, so a number has one spelling.
        if (digits.empty() || digits.size() > 12 || (digits.size() > 1 && digits[0] == '0')) return false;
        value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return true;
    };
    const std::size_t column_at = message.rfind(" column ");
    // Both searches run from the end, so the same words earlier in the message stay part of its
    // text. When " column " is absent this search covers the whole message, and the next line
    // refuses either miss.
    const std::size_t line_at = message.rfind(" at line ", column_at);
    if (column_at == std::string_view::npos || line_at == std::string_view::npos) return false;
    text = message.substr(0, line_at);
    // 9 is the length of " at line ", and the 8 below that of " column ". `text` is already set if
    // a number then fails to parse, so callers must check the result before using the outputs.
    const std::size_t line_digits = line_at + 9;
    return read_number(message.substr(line_digits, column_at - line_digits), line) &&
           read_number(message.substr(column_at + 8), column);
}

bool known_message(std::string_view text) {
    static constexpr std::string_view kExact[] = {"EOF while parsing a list",
                                                  "EOF while parsing an object",
                                                  "EOF while parsing a string",
                                                  "EOF while parsing a value",
                                                  "expected `:`",
                                                  "expected `,` or `]`",
                                                  "expected `,` or `}`",
                                                  "expected ident",
                                                  "expected value",
                                                  "invalid escape",
                                                  "unexpected end of hex escape",
                                                  "lone leading surrogate in hex escape",
                                                  "invalid unicode code point",
                                                  "control character (\\u0000-\\u001F) found while parsing a string",
                                                  "invalid number",
                                                  "number out of range",
                                                  "key must be a string",
                                                  "trailing comma",
                                                  "trailing characters",
                                                  "missing field `path`",
                                                  "missing field `arg`",
                                                  "duplicate field `path`",
                                                  "duplicate field `arg`",
                                                  "invalid length 0, expected struct StartParams with 2 elements",
                                                  "invalid length 1, expected struct StartParams with 2 elements"};
    for (const std::string_view known : kExact)
        if (text == known) return true;
    // The middle of these messages, which describes what was found, varies and is not checked.
    return text.starts_with("invalid type: ") &&
           (text.ends_with(", expected a string") || text.ends_with(", expected struct StartParams"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const quorvan::StartParamsResult result = quorvan::decode_start_params(body);
    const quorvan::StartParamsResult shifted = quorvan::decode_start_params("\n" + std::string(body));
    // Must come first: from here on both results are decoded or both are refused, so one test of
    // `result` decides which fields of either are compared.
    require(shifted.ok() == result.ok(), "leading whitespace changes the outcome");

    if (result.ok()) {
        require(result.message.empty(), "a decoded body carries a message");
        require(shifted.params.path == result.params.path && shifted.params.arg == result.params.arg,
                "leading whitespace changes the texts");
        const std::string path = json_string(result.params.path);
        const std::string arg = json_string(result.params.arg);
        // The object lists arg before path while the array is positional with path first, so a
        // decoder that took object members by order instead of by key would swap the texts and
        // fail here.
        for (const std::string& again : {"{\"arg\":" + arg + ",\"path\":" + path + "}", "[" + path + "," + arg + "]"}) {
            const quorvan::StartParamsResult reread = quorvan::decode_start_params(again);
            require(reread.ok(), "re-encoded texts do not decode");
            require(reread.params.path == result.params.path && reread.params.arg == result.params.arg,
                    "re-encoded texts decode differently");
        }
        return 0;
    }

    std::string_view text;
    std::size_t line = 0;
    std::size_t column = 0;
    // Fills `text`, `line` and `column`, which all the checks below rely on.
    require(split_position(result.message, text, line, column), "message without a position");
    require(known_message(text), "unknown message");
    require(line >= 1, "line 0");
    // Line L, column C must name an offset of the body that C does not push past the end of its line.
    std::size_t line_start = 0;
    for (std::size_t seen = 1; seen < line; ++seen) {
        const std::size_t feed = body.find('\n', line_start);
        require(feed != std::string_view::npos, "line past the body");
        line_start = feed + 1;
    }
    require(line_start + column <= size, "column past the body");
    // The first `column` bytes of the line must hold no newline. A column that stops right before
    // the newline still passes.
    require(body.substr(line_start, column).find('\n') == std::string_view::npos, "column past the line");

    std::string_view shifted_text;
    std::size_t shifted_line = 0;
    std::size_t shifted_column = 0;
    require(split_position(shifted.message, shifted_text, shifted_line, shifted_column) && shifted_text == text &&
                shifted_line == line + 1 && shifted_column == column,
            "leading whitespace changes the failure beyond its line");
    return 0;
}
