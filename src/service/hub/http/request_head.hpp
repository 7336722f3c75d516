#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

// What the request handling needs from a request head, gathered field by field by both transports.
// Buffers keep their capacity across requests of one connection.
class RequestHead {
public:
    void reset();
    void set_method(std::string_view method) { method_.assign(method); }
    // An absolute-form target's authority stands for the Host field (which is then only counted), so it is the one
    // the web-page gate judges.
    void set_target(std::string_view target);
    // One header field; HTTP/2's ":authority" is judged as a Host field.
    void add_field(std::string_view name, std::string_view value);

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    std::size_t field_count() const { return field_count_; }
    // Fields named Host (HTTP/2's ":authority" not included): HTTP/1.1 asks for exactly one.
    std::size_t host_field_count() const { return host_field_count_; }
    // A browser sent it, or it names a host other than this machine's loopback (DNS rebinding).
    bool from_web_page() const { return browser_marked_ || !authority_is_local_; }
    // It names a host other than this machine's loopback: whoever sent it, this is not the endpoint it meant.
    bool names_foreign_host() const { return !authority_is_local_; }
    // The value of its one Origin field; empty when it has none or several.
    std::string_view origin() const { return origin_fields_ == 1 ? std::string_view(origin_) : std::string_view(); }
    // An OPTIONS request that asks, as a CORS preflight does, which method it may use.
    bool is_cors_preflight() const { return method_ == "OPTIONS" && asks_access_control_method_; }
    bool has_content_type() const { return has_content_type_; }
    // The first content type field's value.
    std::string_view content_type() const { return content_type_; }
    bool expects_continue() const { return expects_continue_; }

private:
    std::string method_;
    std::string target_;
    std::string content_type_;
    std::string origin_;
    std::size_t field_count_ = 0;
    std::size_t host_field_count_ = 0;
    std::size_t origin_fields_ = 0;
    bool browser_marked_ = false;  // an Origin field, or Sec-Fetch-Site other than "none"
    bool authority_is_local_ = true;
    bool authority_from_target_ = false;
    bool asks_access_control_method_ = false;
    bool has_content_type_ = false;
    bool expects_continue_ = false;
};

// Host or :authority values that name this endpoint: 127.0.0.1 or localhost, with or without the port.
bool is_local_authority(std::string_view authority);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quorvan
