#include "hub/api/start_params.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hub/utf8.hpp"

// A single pass over the body bytes. Messages and positions match serde_json's reader deserializing a derived
// two-field struct, because that is the wording clients of the service were written against:
//
// - A failure is placed at an offset P of the body; the suffix is " at line {1 + line feeds before P} column {bytes
//   between the last line feed before P and P}".
// - A failure found on a byte that was only looked at is placed just past that byte (or at the end of the body); one
//   found after the bytes were consumed is placed just past them. The cases where this shows: a raw control byte is
//   placed past itself inside `path`, `arg` and keys, but before itself inside a skipped string; "invalid type: map"
//   and "invalid type: sequence" are placed before the bracket; invalid UTF-8 is reported only once its string has
//   closed, past the closing quote, so an earlier escape or end-of-body failure in the same string wins.
// - "missing field", "duplicate field" and "invalid length" concern the whole object or array. They are placed after
//   the reader has stepped over the whitespace that follows, and over the closing bracket when that comes next.
// - Members other than `path` and `arg` are skipped without building anything: strings are checked for escapes and
//   control bytes but not for UTF-8, numbers for their form only. Nesting is walked with a bit per level instead of
//   recursion, so depth is limited only by the body's size, and a body of a million "[" cannot overflow the stack.
//   (`path` and `arg` must be strings, so the decoder itself never nests.)
// - An offending number is shown as serde_json computes it: an integer when it fits 64 bits (negative when it has a
//   minus sign), otherwise a double built from at most 19 or 20 leading digits and a power of ten, printed in the
//   shortest form that reads back to it (1000.0, 1.5, 1e16, 1e-7). Beyond the double range it is "number out of
//   range". An offending string is shown quoted, with the escapes of quoted_for_message.

namespace quorvan {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

constexpr int kEnd = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content.
bool ends_string_run(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20; }

bool is_short_escape(unsigned char byte) {
    return std::string_view("\"\\/bfnrt").find(static_cast<char>(byte)) != std::string_view::npos;
}

int hex_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Decodes one code point of valid UTF-8 at `at` and moves past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code_point = length == 1   ? lead
                               : length == 2 ? lead & 0x1Fu
                               : length == 3 ? lead & 0x0Fu
                                             : lead & 0x07u;
    for (std::size_t k = 1; k < length; ++k)
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
    at += length;
    return code_point;
}

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

// kEscapedCodePoints, generated from the Unicode Character Database by tools/escaped_code_points.py.
#include "hub/api/escaped_code_points.inc"

bool needs_unicode_escape(std::uint32_t code_point) {
    if (code_point < 0x20) return true;
    if (code_point < 0x7F) return false;
    const auto* const end = std::end(kEscapedCodePoints);
    const auto* const range = std::upper_bound(std::begin(kEscapedCodePoints), end, code_point,
                                               [](std::uint32_t cp, const CodePointRange& r) { return cp < r.first; });
    return range != std::begin(kEscapedCodePoints) && code_point <= std::prev(range)->last;
}

// `text` (valid UTF-8) in double quotes for a message: \0, \t, \r, \n, \\ and \" as such, every other control
// and every code point of kEscapedCodePoints as \u{...} with lowercase hex digits and no leading zeros, the rest
// as it is.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const std::uint32_t code_point = next_code_point(text, at);
        if (const std::string_view escape = short_escape(code_point); !escape.empty()) {
            out += escape;
        } else if (code_point == 0) {
            out += "\\0";
        } else if (needs_unicode_escape(code_point)) {
            std::array<char, 8> digits{};
            const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), code_point, 16);
            out += "\\u{";
            out.append(digits.data(), written.ptr);
            out += '}';
        } else {
            out.append(text.substr(start, at - start));
        }
    }
    out += '"';
    return out;
}

// The shortest digits that read back to `value`, laid out thus: plain decimals with ".0" for
// integral values while they have at most 16 integer digits, "0.000ddd" down to four zeros, exponent form beyond.
std::string float_text(double value) {
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0) return out + "0.0";
    std::array<char, 32> buffer{};
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
    const std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    if (e > 1) digits.append(text.substr(2, e - 2));
    int exponent = 0;
    const char* exponent_begin = text.data() + e + 1;
    const bool negative_exponent = *exponent_begin == '-';
    if (*exponent_begin == '-' || *exponent_begin == '+') ++exponent_begin;
    std::from_chars(exponent_begin, text.data() + text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;              // 10^(kk-1) <= value < 10^kk
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// 1e0 to 1e308, each the nearest double.
const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> powers{};
        for (std::size_t i = 0; i < powers.size(); ++i) {
            const std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(), powers[i]);
        }
        return powers;
    }();
    return table;
}

// Whether `value * 10 + digit` would exceed `limit`.
template <typename T>
bool would_overflow(T value, T digit, T limit) {
    return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

std::int32_t add_saturating(std::int32_t a, std::int64_t b) {
    const std::int64_t sum = a + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A number met where a string was expected, kept as the message shows it.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0;
};

std::string describe(const Number& number) {
    switch (number.kind) {
        case Number::Kind::unsigned_integer: return "integer `" + std::to_string(number.unsigned_value) + "`";
        case Number::Kind::negative_integer: return "integer `" + std::to_string(number.negative_value) + "`";
        case Number::Kind::floating: break;
    }
    return "floating point `" + float_text(number.floating_value) + "`";
}

// Which bracket each open level of a skipped value has: one bit a level, the first levels held inline.
class BracketStack {
public:
    bool empty() const { return depth_ == 0; }
    bool top_is_brace() const { return bit(depth_ - 1); }
    void push(bool brace) {
        const std::size_t word = depth_ / 64;
        if (word >= inline_.size() && word - inline_.size() >= spilled_.size()) spilled_.push_back(0);
        const std::uint64_t mask = std::uint64_t{1} << (depth_ % 64);
        std::uint64_t& slot = word_at(word);
        slot = brace ? slot | mask : slot & ~mask;
        ++depth_;
    }
    void pop() { --depth_; }

private:
    std::uint64_t& word_at(std::size_t word) {
        return word < inline_.size() ? inline_[word] : spilled_[word - inline_.size()];
    }
    bool bit(std::size_t level) const {
        const std::size_t word = level / 64;
        const std::uint64_t bits = word < inline_.size() ? inline_[word] : spilled_[word - inline_.size()];
        return (bits >> (level % 64)) & 1u;
    }

    std::array<std::uint64_t, 16> inline_{};
    std::vector<std::uint64_t> spilled_;
    std::size_t depth_ = 0;
};

class Decoder {
public:
    explicit Decoder(std::string_view body) : in_(body) {}

    StartParamsResult decode() {
        StartParamsResult result;
        if (!decode_body(result.params)) {
            result.params = {};
            result.message = message_ + position_suffix();
        }
        return result;
    }

private:
    enum class Field { path, arg, other };

    int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : kEnd; }
    unsigned char byte_at(std::size_t at) const { return static_cast<unsigned char>(in_[at]); }

    int skip_whitespace() {
        for (;;) {
            const int c = peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
    }

    // Consumes `expected` after white space, if it is next.
    bool take(char expected) {
        if (skip_whitespace() != expected) return false;
        ++pos_;
        return true;
    }

    // Failures found after consuming bytes: placed at the current offset.
    bool fail(std::string_view message) { return fail_at(message, pos_); }
    // Failures found on a byte only looked at: placed past it.
    bool fail_on_next(std::string_view message) { return fail_at(message, std::min(in_.size(), pos_ + 1)); }
    bool fail_at(std::string_view message, std::size_t at) {
        message_ = message;
        failed_at_ = at;
        return false;
    }
    // Failures of a whole object or array, placed by decode_body.
    bool fail_unplaced(std::string message) {
        message_ = std::move(message);
        unplaced_ = true;
        return false;
    }

    std::string position_suffix() const {
        const std::string_view before = in_.substr(0, failed_at_);
        const std::size_t last_line_feed = before.rfind('\n');
        const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
        const auto line =
            1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
        return " at line " + std::to_string(line) + " column " + std::to_string(failed_at_ - line_start);
    }

    bool decode_body(StartParams& params) {
        const int c = skip_whitespace();
        if (c == kEnd) return fail_on_next(kEofValue);
        if (c != '[' && c != '{') return fail_unexpected("struct StartParams");
        ++pos_;
        const bool array = c == '[';
        if (!(array ? read_array(params) : read_object(params))) {
            if (!unplaced_) return false;
            // The whitespace that follows is stepped over, and the closing bracket when it comes next.
            if (skip_whitespace() == (array ? ']' : '}')) ++pos_;
            failed_at_ = pos_;
            return false;
        }
        if (array && !close_array()) return false;
        // An object's members end only at its closing brace, which read_object has left in place.
        if (!array) ++pos_;
        if (skip_whitespace() != kEnd) return fail_on_next(kTrailingCharacters);
        return true;
    }

    bool read_array(StartParams& params) {
        std::string* const fields[] = {&params.path, &params.arg};
        for (std::size_t index = 0; index < 2; ++index) {
            int c = skip_whitespace();
            if (c == kEnd) return fail_on_next(kEofList);
            if (c == ']')
                return fail_unplaced("invalid length " + std::to_string(index) +
                                     ", expected struct StartParams with 2 elements");
            if (index > 0) {
                if (c != ',') return fail_on_next(kExpectedListCommaOrEnd);
                ++pos_;
                c = skip_whitespace();
                if (c == ']') return fail_on_next(kTrailingComma);
                if (c == kEnd) return fail_on_next(kEofValue);
            }
            if (!read_string_value(*fields[index])) return false;
        }
        return true;
    }

    bool close_array() {
        if (take(']')) return true;
        const int c = skip_whitespace();
        if (c == ',') {
            ++pos_;
            return fail_on_next(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
        }
        return fail_on_next(c == kEnd ? kEofList : kTrailingCharacters);
    }

    bool read_object(StartParams& params) {
        bool first = true;
        bool have_path = false;
        bool have_arg = false;
        for (;;) {
            int c = skip_whitespace();
            if (c == '}') break;
            if (c == ',' && !first) {
                ++pos_;
                c = skip_whitespace();
            } else if (c == kEnd) {
                return fail_on_next(kEofObject);
            } else if (first) {
                first = false;
            } else {
                return fail_on_next(kExpectedObjectCommaOrEnd);
            }
            if (c == '}') return fail_on_next(kTrailingComma);
            if (c == kEnd) return fail_on_next(kEofValue);
            if (c != '"') return fail_on_next(kKeyMustBeAString);
            ++pos_;
            if (!read_string(scratch_)) return false;
            const Field field = scratch_ == "path" ? Field::path : scratch_ == "arg" ? Field::arg : Field::other;
            if (field == Field::other) {
                if (!read_colon() || !skip_value()) return false;
                continue;
            }
            bool& seen = field == Field::path ? have_path : have_arg;
            if (seen) return fail_unplaced(field == Field::path ? "duplicate field `path`" : "duplicate field `arg`");
            if (!read_colon() || !read_string_value(field == Field::path ? params.path : params.arg)) return false;
            seen = true;
        }
        if (!have_path) return fail_unplaced("missing field `path`");
        if (!have_arg) return fail_unplaced("missing field `arg`");
        return true;
    }

    bool read_colon() {
        if (take(':')) return true;
        return fail_on_next(peek() == kEnd ? kEofObject : kExpectedColon);
    }

    bool read_string_value(std::string& out) {
        const int c = skip_whitespace();
        if (c == kEnd) return fail_on_next(kEofValue);
        if (c != '"') return fail_unexpected("a string");
        ++pos_;
        return read_string(out);
    }

    // The value at the current byte is of the wrong type: read it far enough to name it. Always fails.
    bool fail_unexpected(std::string_view expected) {
        std::string found;
        const int c = peek();
        if (c == 'n' || c == 't' || c == 'f') {
            ++pos_;
            if (!read_literal_rest(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == '-' || is_digit(c)) {
            if (c == '-') ++pos_;
            Number number;
            if (!read_number(c != '-', number)) return false;
            found = describe(number);
        } else if (c == '"') {
            ++pos_;
            if (!read_string(scratch_)) return false;
            found = "string " + quoted_for_message(scratch_);
        } else if (c == '[') {
            found = "sequence";
        } else if (c == '{') {
            found = "map";
        } else {
            return fail_on_next(kExpectedValue);
        }
        return fail("invalid type: " + found + ", expected " + std::string(expected));
    }

    bool read_literal_rest(std::string_view rest) {
        for (const char expected : rest) {
            if (pos_ == in_.size()) return fail(kEofValue);
            if (in_[pos_++] != expected) return fail(kExpectedIdent);
        }
        return true;
    }

    // Just past the opening quote. Decodes escapes into `out`; the raw bytes must be UTF-8.
    bool read_string(std::string& out) {
        out.clear();
        bool valid = true;
        std::size_t run = pos_;
        for (;;) {
            while (pos_ < in_.size() && !ends_string_run(byte_at(pos_))) ++pos_;
            if (pos_ == in_.size()) return fail(kEofString);
            // Escapes only ever add whole characters, so the text is UTF-8 exactly when each raw run is.
            const std::string_view raw = in_.substr(run, pos_ - run);
            valid = valid && is_valid_utf8(raw);
            out.append(raw);
            const unsigned char b = byte_at(pos_++);
            if (b == '"') return valid || fail(kInvalidCodePoint);
            if (b != '\\') return fail(kControlCharacter);
            if (!read_escape(out)) return false;
            run = pos_;
        }
    }

    // Just past a backslash.
    bool read_escape(std::string& out) {
        if (pos_ == in_.size()) return fail(kEofString);
        const unsigned char b = byte_at(pos_++);
        switch (b) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return read_unicode_escape(out);
            default: return fail(kInvalidEscape);
        }
    }

    // Just past "\u". A leading surrogate must be followed at once by an escaped trailing one.
    bool read_unicode_escape(std::string& out) {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneLeadingSurrogate);
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            return true;
        }
        for (const char expected : {'\\', 'u'}) {
            if (pos_ == in_.size()) return fail(kEofString);
            if (in_[pos_++] != expected) return fail(kUnexpectedEndOfHexEscape);
        }
        std::uint32_t trailing = 0;
        if (!read_hex4(trailing)) return false;
        if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(kLoneLeadingSurrogate);
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
        return true;
    }

    // All four bytes are taken before any is checked, so a bad digit is placed past the fourth.
    bool read_hex4(std::uint32_t& unit) {
        if (in_.size() - pos_ < 4) {
            pos_ = in_.size();
            return fail(kEofString);
        }
        bool valid = true;
        unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_value(byte_at(pos_ + k));
            valid = valid && digit >= 0;
            unit = unit * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
        }
        pos_ += 4;
        return valid || fail(kInvalidEscape);
    }

    // Just past the opening quote of a skipped string: syntax only, no UTF-8 check, nothing kept.
    bool skip_string() {
        for (;;) {
            while (pos_ < in_.size() && !ends_string_run(byte_at(pos_))) ++pos_;
            if (pos_ == in_.size()) return fail(kEofString);
            const unsigned char b = byte_at(pos_);
            if (b == '"') {
                ++pos_;
                return true;
            }
            if (b != '\\') return fail(kControlCharacter);
            if (++pos_ == in_.size()) return fail(kEofString);
            const unsigned char escape = byte_at(pos_++);
            std::uint32_t ignored = 0;
            if (escape == 'u') {
                if (!read_hex4(ignored)) return false;
            } else if (!is_short_escape(escape)) {
                return fail(kInvalidEscape);
            }
        }
    }

    // Skips one value of any type and nesting.
    bool skip_value() {
        BracketStack open;
        for (;;) {
            const int c = skip_whitespace();
            bool opened = false;
            if (c == 'n' || c == 't' || c == 'f') {
                ++pos_;
                if (!read_literal_rest(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            } else if (c == '-' || is_digit(c)) {
                if (c == '-') ++pos_;
                if (!skip_number()) return false;
            } else if (c == '"') {
                ++pos_;
                if (!skip_string()) return false;
            } else if (c == '[' || c == '{') {
                ++pos_;
                open.push(c == '{');
                opened = true;
            } else {
                return fail_on_next(c == kEnd ? kEofValue : kExpectedValue);
            }
            if (open.empty()) return true;

            // After a value: close levels until a comma or the next value of a fresh level.
            bool accept_comma = !opened;
            for (;;) {
                const int next = skip_whitespace();
                const bool brace = open.top_is_brace();
                if (next == ',' && accept_comma) {
                    ++pos_;
                    break;
                }
                if (next == (brace ? '}' : ']')) {
                    ++pos_;
                    open.pop();
                    if (open.empty()) return true;
                    accept_comma = true;
                    continue;
                }
                if (next == kEnd) return fail_on_next(brace ? kEofObject : kEofList);
                if (accept_comma) return fail_on_next(brace ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
                break;
            }
            if (open.top_is_brace()) {
                const int quote = skip_whitespace();
                if (quote != '"') return fail_on_next(quote == kEnd ? kEofObject : kKeyMustBeAString);
                ++pos_;
                if (!skip_string() || !read_colon()) return false;
            }
        }
    }

    // A skipped number: its form only. Just past a minus sign, if it has one.
    bool skip_number() {
        const int first = peek();
        if (first != kEnd) ++pos_;
        if (first == '0') {
            if (is_digit(peek())) return fail_on_next(kInvalidNumber);
        } else if (is_digit(first)) {
            while (is_digit(peek())) ++pos_;
        } else {
            return fail(kInvalidNumber);
        }
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) return fail_on_next(kInvalidNumber);
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            const int digit = peek();
            if (digit != kEnd) ++pos_;
            if (!is_digit(digit)) return fail(kInvalidNumber);
            while (is_digit(peek())) ++pos_;
        }
        return true;
    }

    // A number where a string was expected, read to its value. Just past a minus sign, if it has one.
    bool read_number(bool positive, Number& number) {
        if (pos_ == in_.size()) return fail(kEofValue);
        const unsigned char first = byte_at(pos_++);
        std::uint64_t significand = 0;
        if (first == '0') {
            if (is_digit(peek())) return fail_on_next(kInvalidNumber);
        } else if (is_digit(first)) {
            significand = first - '0';
            while (is_digit(peek())) {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max()))
                    return read_long_integer(positive, significand, number);
                ++pos_;
                significand = significand * 10 + digit;
            }
        } else {
            return fail(kInvalidNumber);
        }

        if (peek() == '.' || peek() == 'e' || peek() == 'E') {
            number.kind = Number::Kind::floating;
            return peek() == '.' ? read_fraction(positive, significand, 0, number.floating_value)
                                 : read_exponent(positive, significand, 0, number.floating_value);
        }
        if (positive) {
            number.kind = Number::Kind::unsigned_integer;
            number.unsigned_value = significand;
            return true;
        }
        // Negation in two's complement; what does not come out negative (zero, or beyond -2^63) becomes a double.
        const auto negated = static_cast<std::int64_t>(0 - significand);
        if (negated >= 0) {
            number.kind = Number::Kind::floating;
            number.floating_value = -static_cast<double>(significand);
        } else {
            number.kind = Number::Kind::negative_integer;
            number.negative_value = negated;
        }
        return true;
    }

    // The integer part outgrew 64 bits: further digits only scale it.
    bool read_long_integer(bool positive, std::uint64_t significand, Number& number) {
        number.kind = Number::Kind::floating;
        std::int32_t exponent = 0;
        while (is_digit(peek())) {
            ++pos_;
            exponent = add_saturating(exponent, 1);
        }
        if (peek() == '.') return read_fraction(positive, significand, exponent, number.floating_value);
        if (peek() == 'e' || peek() == 'E')
            return read_exponent(positive, significand, exponent, number.floating_value);
        return to_double(positive, significand, exponent, number.floating_value);
    }

    // At the decimal point.
    bool read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent, double& value) {
        ++pos_;
        std::int32_t fraction_digits = 0;
        bool overflowed = false;
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
                overflowed = true;  // digits beyond 64 bits of significand are dropped
                break;
            }
            ++pos_;
            significand = significand * 10 + digit;
            fraction_digits = add_saturating(fraction_digits, 1);
        }
        if (overflowed) {
            while (is_digit(peek())) ++pos_;
        } else if (fraction_digits == 0) {
            return fail_on_next(pos_ == in_.size() ? kEofValue : kInvalidNumber);
        }
        exponent = add_saturating(exponent, -std::int64_t{fraction_digits});
        if (peek() == 'e' || peek() == 'E') return read_exponent(positive, significand, exponent, value);
        return to_double(positive, significand, exponent, value);
    }

    // At the "e".
    bool read_exponent(bool positive, std::uint64_t significand, std::int32_t exponent, double& value) {
        ++pos_;
        bool positive_exponent = true;
        if (peek() == '+' || peek() == '-') positive_exponent = byte_at(pos_++) == '+';
        if (pos_ == in_.size()) return fail(kEofValue);
        const unsigned char first = byte_at(pos_++);
        if (!is_digit(first)) return fail(kInvalidNumber);
        std::int32_t written = first - '0';
        while (is_digit(peek())) {
            const std::int32_t digit = peek() - '0';
            ++pos_;
            if (would_overflow(written, digit, std::numeric_limits<std::int32_t>::max())) {
                // An exponent beyond 32 bits: infinite unless the result is zero anyway.
                if (significand != 0 && positive_exponent) return fail(kNumberOutOfRange);
                while (is_digit(peek())) ++pos_;
                value = positive ? 0.0 : -0.0;
                return true;
            }
            written = written * 10 + digit;
        }
        exponent = add_saturating(exponent, positive_exponent ? std::int64_t{written} : -std::int64_t{written});
        return to_double(positive, significand, exponent, value);
    }

    // significand * 10^exponent by one multiplication or division with an exact power of ten, or by 1e308 steps
    // when the power is out of the table; this can differ in the last bit from a correctly rounded reading, and it
    // is the value the message must show.
    bool to_double(bool positive, std::uint64_t significand, std::int32_t exponent, double& value) {
        const auto& powers = powers_of_ten();
        double result = static_cast<double>(significand);
        for (;;) {
            const std::uint64_t magnitude = exponent == std::numeric_limits<std::int32_t>::min()
                                                ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
            if (magnitude < powers.size()) {
                if (exponent >= 0) {
                    result *= powers[magnitude];
                    if (std::isinf(result)) return fail(kNumberOutOfRange);
                } else {
                    result /= powers[magnitude];
                }
                break;
            }
            if (result == 0) break;
            if (exponent >= 0) return fail(kNumberOutOfRange);
            result /= 1e308;
            exponent += 308;
        }
        value = positive ? result : -result;
        return true;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string scratch_;  // keys and offending strings, reused
    std::string message_;
    std::size_t failed_at_ = 0;
    bool unplaced_ = false;
};

}  // namespace

StartParamsResult decode_start_params(std::string_view body) { return Decoder(body).decode(); }

}  // namespace quorvan
