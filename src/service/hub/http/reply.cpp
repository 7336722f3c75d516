#include "hub/http/reply.hpp"

namespace quorvan {

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        // A status without a case still gets a non-empty phrase.
        default: return "Unknown";
    }
}

std::string_view content_type_text(ReplyContentType type) {
    switch (type) {
        case ReplyContentType::text_utf8: return "text/plain; charset=utf-8";
        case ReplyContentType::text_plain: return "text/plain";
        case ReplyContentType::application_json: return "application/json";
        case ReplyContentType::none: return {};
    }
    return {};
}

}  // namespace quorvan
