#include "hub/http/http1_request_parser.hpp"

#include "os/text.hpp"

#include <cctype>

namespace quorvan {

namespace {

namespace http = boost::beast::http;

// HTTP's optional white space.
std::string_view without_white_space(std::string_view text) { return os::trim_any_of(text, " \t"); }

// The last coding of a Transfer-Encoding value, without white space.
std::string_view final_coding(std::string_view value) {
    const std::size_t comma = value.rfind(',');
    return without_white_space(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

std::size_t chunked_codings_in(std::string_view value) {
    std::size_t count = 0;
    for (;;) {
        const std::size_t comma = value.find(',');
        if (equals_ignoring_case(without_white_space(value.substr(0, comma)), "chunked")) ++count;
        if (comma == std::string_view::npos) return count;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

// The parser keeps a chunk's size line, and the last chunk with its whole trailer, unparsed until they end. So the
// bytes waiting where a chunk begins are checked here first: the line against its own bound, the trailer against
// the head's. Returns why they cannot be read, or nothing while they may still be a chunk's start.
std::optional<std::string> chunk_start_failure(std::string_view pending, bool after_chunk_data, const Limits& limits) {
    // A chunk's data ends with a CRLF, which the parser reads with the next size line (and refuses if it is not one).
    if (after_chunk_data) {
        if (pending.size() < 2) return std::nullopt;
        pending.remove_prefix(2);
    }
    const std::size_t line_limit = limits.max_chunk_size_line_bytes;
    const std::size_t line_size = pending.substr(0, line_limit + 1).find('\r');
    if (line_size == std::string_view::npos) {
        if (pending.size() <= line_limit) return std::nullopt;
        return "a chunk size line is longer than the limit of " + std::to_string(line_limit) + " bytes";
    }
    // Any other chunk is taken by the parser as soon as its line ends; the last one (a size of zeros) waits for the
    // end of the trailer.
    const std::string_view line = pending.substr(0, line_size);
    const std::size_t zeros = line.find_first_not_of('0');
    const bool last_chunk =
        zeros != 0 && (zeros == std::string_view::npos || std::isxdigit(static_cast<unsigned char>(line[zeros])) == 0);
    if (!last_chunk || pending.substr(line_size, 2) != "\r\n") return std::nullopt;
    const std::string_view trailer = pending.substr(line_size + 2);
    const std::string_view within_limit = trailer.substr(0, limits.max_request_head_bytes);
    std::size_t fields = 0;
    for (std::size_t at = 0;;) {
        const std::size_t end = within_limit.find("\r\n", at);
        if (end == std::string_view::npos) {
            if (trailer.size() < limits.max_request_head_bytes) return std::nullopt;
            return "the trailer is longer than the limit of " + std::to_string(limits.max_request_head_bytes) +
                   " bytes";
        }
        if (end == at) return std::nullopt;
        // A line that opens with white space continues the field before it.
        if (within_limit[at] != ' ' && within_limit[at] != '\t' && ++fields > limits.max_request_header_fields)
            return "the trailer has more than " + std::to_string(limits.max_request_header_fields) + " fields";
        at = end + 2;
    }
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view name, boost::beast::string_view value,
                                  error_code& error) {
    // The trailer's fields were bounded before the parser saw them, and are not the head's.
    if (is_header_done()) return;
    if (head_.field_count() == limits_.max_request_header_fields) {
        error = http::error::header_limit;
        return;
    }
    if (field == http::field::transfer_encoding) {
        has_transfer_encoding_ = true;
        final_coding_chunked_ = equals_ignoring_case(final_coding({value.data(), value.size()}), "chunked");
        chunked_codings_ += chunked_codings_in({value.data(), value.size()});
    } else if (field == http::field::content_length) {
        has_content_length_ = true;
    }
    head_.add_field(name, value);
}

}  // namespace quorvan
