#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan {

enum class ReplyContentType : std::uint8_t { text_utf8, text_plain, application_json, none };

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
        return owned_body_.empty() ? fixed_body_ : std::string_view(owned_body_);
    }
    // The shared body, or null when the body is fixed or owned.
    const std::shared_ptr<const std::string>& shared_body() const { return shared_body_; }

    // A `Retry-After` header: when the client may ask again (0: none).
    std::chrono::seconds retry_after() const { return retry_after_; }
    Reply&& with_retry_after(std::chrono::seconds delay) && {
        retry_after_ = delay;
        return std::move(*this);
    }

    // The trusted origin whose page may read this answer (`Access-Control-Allow-Origin`, with `Vary: Origin`);
    // empty: none. Origins are built in, so the view outlives every reply.
    std::string_view allowed_origin() const { return allowed_origin_; }
    void allow_origin(std::string_view origin) { allowed_origin_ = origin; }
    // An answer to a CORS preflight: the method the route takes (`Access-Control-Allow-Methods`), with the
    // headers and the time the browser may keep the permission; empty: not a preflight's answer.
    std::string_view preflight_allowed_method() const { return preflight_allowed_method_; }
    Reply&& as_preflight_answer(std::string_view method) && {
        preflight_allowed_method_ = method;
        return std::move(*this);
    }

private:
    Reply(unsigned status, ReplyContentType type, std::string_view fixed_body, std::string owned_body,
          std::shared_ptr<const std::string> shared_body)
        : status_(status),
          content_type_(type),
          fixed_body_(fixed_body),
          owned_body_(std::move(owned_body)),
          shared_body_(std::move(shared_body)) {}

    unsigned status_;
    ReplyContentType content_type_;
    std::chrono::seconds retry_after_{0};
    std::string_view allowed_origin_;
    std::string_view preflight_allowed_method_;
    std::string_view fixed_body_;
    std::string owned_body_;
    std::shared_ptr<const std::string> shared_body_;
};

// What a preflight's answer allows besides its method, and for how long a browser may keep it.
inline constexpr std::string_view preflight_allowed_headers = "content-type";
inline constexpr std::string_view preflight_max_age_seconds = "600";

// A 204 answer carries no content-length (nor a body).
inline bool states_content_length(unsigned status) { return status != 204; }

std::string_view reason_phrase(unsigned status);
std::string_view content_type_text(ReplyContentType type);

// Where the numbers and the date of a response's fields are written; the fields point into it.
struct ResponseFieldTexts {
    std::array<char, 24> content_length;
    std::array<char, 20> retry_after;
    std::array<char, 29> date;
};

// Calls `add(name, value)` for each header field of `reply`'s response other than its status and the connection's
// own, in the order both protocols send them: content-type, content-length, date, retry-after, the CORS fields.
// `date` is the Date field's text; values of numbers and the date point into `texts`.
template <typename AddField>
void for_each_response_field(const Reply& reply, std::size_t body_size, std::string_view date, ResponseFieldTexts& texts,
                             AddField add) {
    const auto number = [](auto& text, auto value) {
        return std::string_view(
            text.data(), static_cast<std::size_t>(std::to_chars(text.begin(), text.end(), value).ptr - text.data()));
    };
    if (reply.content_type() != ReplyContentType::none) add("content-type", content_type_text(reply.content_type()));
    if (states_content_length(reply.status())) add("content-length", number(texts.content_length, body_size));
    date.copy(texts.date.data(), texts.date.size());
    add("date", std::string_view(texts.date.data(), texts.date.size()));
    if (reply.retry_after().count() != 0) add("retry-after", number(texts.retry_after, reply.retry_after().count()));
    if (!reply.allowed_origin().empty()) {
        add("access-control-allow-origin", reply.allowed_origin());
        add("vary", "Origin");
    }
    if (!reply.preflight_allowed_method().empty()) {
        add("access-control-allow-methods", reply.preflight_allowed_method());
        add("access-control-allow-headers", preflight_allowed_headers);
        add("access-control-max-age", preflight_max_age_seconds);
    }
}

}  // namespace quorvan
