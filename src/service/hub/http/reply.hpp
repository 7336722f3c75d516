#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan {

enum class ReplyContentType : std::uint8_t { text_utf8, text_plain, none };

// One answer, whichever protocol carries it. Fixed texts are referenced, not copied, so the hot routes build
// their replies without allocating; a shared body (the rendered log) is held by every answer that carries it,
// never copied per reader.
class Reply {
public:
    static Reply fixed(unsigned status, std::string_view body, ReplyContentType type = ReplyContentType::text_utf8) {
        return Reply(status, type, body, {}, {});
    }
    static Reply owned(unsigned status, std::string body, ReplyContentType type = ReplyContentType::text_utf8) {
        return Reply(status, type, {}, std::move(body), {});
    }
    static Reply shared(unsigned status, std::shared_ptr<const std::string> body,
                        ReplyContentType type = ReplyContentType::text_utf8) {
        return Reply(status, type, {}, {}, std::move(body));
    }

    unsigned status() const { return status_; }
    ReplyContentType content_type() const { return content_type_; }
    std::string_view body() const {
        if (shared_body_) return *shared_body_;
        return owns_body_ ? std::string_view(owned_body_) : fixed_body_;
    }
    // The shared body, or null when the body is fixed or owned.
    const std::shared_ptr<const std::string>& shared_body() const { return shared_body_; }

    // A `Retry-After` header: when the client may ask again (0: none).
    std::chrono::seconds retry_after() const { return retry_after_; }
    Reply&& with_retry_after(std::chrono::seconds delay) && {
        retry_after_ = delay;
        return std::move(*this);
    }

private:
    Reply(unsigned status, ReplyContentType type, std::string_view fixed_body, std::string owned_body,
          std::shared_ptr<const std::string> shared_body)
        : status_(status),
          content_type_(type),
          owns_body_(!owned_body.empty()),
          fixed_body_(fixed_body),
          owned_body_(std::move(owned_body)),
          shared_body_(std::move(shared_body)) {}

    unsigned status_;
    ReplyContentType content_type_;
    bool owns_body_;
    std::chrono::seconds retry_after_{0};
    std::string_view fixed_body_;
    std::string owned_body_;
    std::shared_ptr<const std::string> shared_body_;
};

std::string_view reason_phrase(unsigned status);
std::string_view content_type_text(ReplyContentType type);

}  // namespace quorvan
