/*
 * Appends a response head to the caller's string, after whatever it already holds, and leaves the
 * body to the caller.
 */
#include "hub/http/http1_response.hpp"

#include <charconv>

namespace quorvan {

namespace {

void append_number(std::string& out, std::size_t value) {
    // A 64-bit size has at most 20 digits, so the conversion fits and its error code goes
    // unchecked.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

void append_response_head(std::string& out, const Reply& reply, std::size_t body_size, ConnectionHeader connection,
                          std::string_view date) {
    out += "HTTP/1.1 ";
    append_number(out, reply.status());
    out += ' ';
    out += reason_phrase(reply.status());
    ResponseFieldTexts texts;
    for_each_response_field(reply, body_size, date, texts, [&out](std::string_view name, std::string_view value) {
        // The CRLF comes first, ending the line before; the closing pair below then ends the last
        // line and adds the empty one.
        out += "\r\n";
        out += name;
        out += ": ";
        out += value;
    });
    if (connection == ConnectionHeader::close) out += "\r\nconnection: close";
    if (connection == ConnectionHeader::keep_alive) out += "\r\nconnection: keep-alive";
    out += "\r\n\r\n";
}

}  // namespace quorvan
