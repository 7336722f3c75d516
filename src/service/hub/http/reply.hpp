#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan {

enum class ReplyContentType : std::uint8_t { text_utf8, text_plain, none };

// One answer, whichever protocol carries it. Fixed texts are referenced, not copied, so the hot routes
// build their replies without allocating.
class Reply {
public:
    static Reply fixed(unsigned status, std::string_view body, ReplyContentType type = ReplyContentType::text_utf8) {
        return Reply(status, type, body, {});
    }
    static Reply owned(unsigned status, std::string body, ReplyContentType type = ReplyContentType::text_utf8) {
        return Reply(status, type, {}, std::move(body));
    }

    unsigned status() const { return status_; }
    ReplyContentType content_type() const { return content_type_; }
    std::string_view body() const { return owns_body_ ? std::string_view(owned_body_) : fixed_body_; }

private:
    Reply(unsigned status, ReplyContentType type, std::string_view fixed_body, std::string owned_body)
        : status_(status),
          content_type_(type),
          owns_body_(!owned_body.empty()),
          fixed_body_(fixed_body),
          owned_body_(std::move(owned_body)) {}

    unsigned status_;
    ReplyContentType content_type_;
    bool owns_body_;
    std::string_view fixed_body_;
    std::string owned_body_;
};

std::string_view reason_phrase(unsigned status);
std::string_view content_type_text(ReplyContentType type);

}  // namespace quorvan
