#include "hub/http/http1_response.hpp"

#include <charconv>

namespace quorvan {

namespace {

void append_number(std::string& out, std::size_t value) {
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
    if (reply.content_type() != ReplyContentType::none) {
        out += "\r\ncontent-type: ";
        out += content_type_text(reply.content_type());
    }
    if (states_content_length(reply.status())) {
        out += "\r\ncontent-length: ";
        append_number(out, body_size);
    }
    out += "\r\ndate: ";
    out += date;
    if (reply.retry_after().count() != 0) {
        out += "\r\nretry-after: ";
        append_number(out, static_cast<std::size_t>(reply.retry_after().count()));
    }
    if (!reply.allowed_origin().empty()) {
        out += "\r\naccess-control-allow-origin: ";
        out += reply.allowed_origin();
        out += "\r\nvary: Origin";
    }
    if (!reply.preflight_allowed_method().empty()) {
        out += "\r\naccess-control-allow-methods: ";
        out += reply.preflight_allowed_method();
        out += "\r\naccess-control-allow-headers: ";
        out += preflight_allowed_headers;
        out += "\r\naccess-control-max-age: ";
        out += preflight_max_age_seconds;
    }
    if (connection == ConnectionHeader::close) out += "\r\nconnection: close";
    if (connection == ConnectionHeader::keep_alive) out += "\r\nconnection: keep-alive";
    out += "\r\n\r\n";
}

}  // namespace quorvan
