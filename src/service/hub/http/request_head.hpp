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
    void set_target(std::string_view target) { target_.assign(target); }
    // One header field; HTTP/2's ":authority" counts as a Host field.
    void add_field(std::string_view name, std::string_view value);

    std::string_view method() const { return method_; }
    std::string_view target() const { return target_; }
    std::size_t field_count() const { return field_count_; }
    // A browser sent it, or it names a host other than this machine's loopback (DNS rebinding).
    bool from_web_page() const { return from_web_page_; }
    bool has_content_type() const { return has_content_type_; }
    // The first content type field's value.
    std::string_view content_type() const { return content_type_; }
    bool expects_continue() const { return expects_continue_; }

private:
    std::string method_;
    std::string target_;
    std::string content_type_;
    std::size_t field_count_ = 0;
    bool from_web_page_ = false;
    bool has_content_type_ = false;
    bool expects_continue_ = false;
};

// Host or :authority values that name this endpoint: 127.0.0.1 or localhost, with or without the port.
bool is_local_authority(std::string_view authority);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quorvan
